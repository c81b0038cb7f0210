# Install rules of the two tools; doc/ installs their manual pages.  The
# folders come from GNUInstallDirs, so `cmake --install BUILD --prefix P`
# and DESTDIR place them as usual.  A target build installs the static ARM
# executables the same way.
install(TARGETS miscctl zq_flash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The licence and the release history, where Debian keeps a package's: the
# copyright file (machine-readable, with the licence's text) and the
# changelog in Debian's format, gzipped.
set(TOOLS_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/raw-flash-tools)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_EXECUTABLE} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/changelog
          -DOUTPUT=${changelog_gz} -P ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog_gz})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog_gz} DESTINATION ${TOOLS_DOC_DIR})

# Only in the Debian package (debian.cmake packs this component too): the
# reasons for what lintian would otherwise report.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME raw-flash-tools
        COMPONENT debian EXCLUDE_FROM_ALL)
