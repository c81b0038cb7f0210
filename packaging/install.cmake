# Install rules of the two tools; doc/ installs their manual pages.  The
# folders come from GNUInstallDirs, so `cmake --install BUILD --prefix P`
# and DESTDIR place them as usual.  A target build installs the static ARM
# executables the same way.
install(TARGETS miscctl zq_flash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
