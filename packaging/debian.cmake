# Debian package of the tools: `cpack -G DEB` (or just `cpack`) in a built
# build folder.  A host build gives a package for the host's architecture,
# the target build one for the target's (armel), with the same name.  The
# executables are static, so the package depends on nothing.  It holds the
# copyright file and the changelog (install.cmake) and passes lintian.

set(TOOLS_PACKAGE_MAINTAINER "Raw flash tools developers <raw-flash-tools@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME raw-flash-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOOLS_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "boot message and raw page tools for embedded ARM flash")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"miscctl shows or changes the boot loader message (its command, status and
recovery fields) in the flash partition named misc, which the boot loader
and the recovery system of an embedded Linux device share.
.
zq_flash dumps raw 512-byte flash pages from a flash partition device to
standard output, or restores them from standard input, for backups and
restores of whole partitions.
.
Both tools work on the target's flash partition devices (/dev/mtdN), whose
driver counts in pages, and on partition image files, which they count in
bytes.  The executables are statically linked.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOOLS_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# One package of everything `cmake --install` installs, and the lintian
# overrides, which only the package installs.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL tools debian)

# A native package gets the host's architecture from dpkg.  A cross build
# names the architecture of the code its compiler makes, unless the
# toolchain file or the command line has set it.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(NOT TOOLS_DEBIAN_ARCHITECTURE)
    block()
      set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
      set(object ${CMAKE_BINARY_DIR}/CMakeFiles/debian_architecture.a)
      try_compile(compiled ${CMAKE_BINARY_DIR}/CMakeFiles/debian_architecture
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/debian_architecture.c
                  COPY_FILE ${object})
      set(arch "")
      if(compiled)
        file(STRINGS ${object} found REGEX "INFO:debian-architecture\\[[a-z0-9]*\\]")
        if(found MATCHES "INFO:debian-architecture\\[([a-z0-9]*)\\]")
          set(arch ${CMAKE_MATCH_1})
        endif()
      endif()
      if(NOT arch)
        message(FATAL_ERROR "Cannot tell the Debian architecture of the cross compiler's code; "
                            "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
      endif()
      set(TOOLS_DEBIAN_ARCHITECTURE ${arch} CACHE INTERNAL "Debian architecture of the target code")
    endblock()
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOOLS_DEBIAN_ARCHITECTURE})
endif()

include(CPack)
