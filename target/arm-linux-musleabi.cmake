# Toolchain of the target build: static ARM EABI executables for ARMv4T and
# later in ARM state, soft float, for Linux 2.6.16 and later.
#
#   cmake --preset target                  (or -DCMAKE_TOOLCHAIN_FILE=this file)
#
# Debian's armel cross compiler compiles, against a sysroot that
# prepare_sysroot.sh makes in <build folder>/sysroot the first time the
# folder is configured: musl built for ARMv4T, the division helpers of
# aeabi_division.c, an ARMv4T libgcc and an empty C++ library (see there).
# The C++ headers are the cross compiler's own, ahead of musl's, with
# musl_cxx_compat.h filling in the glibc names they expect.  Executables link
# through the specs file musl.specs: musl's startup files and libc, the
# division helpers ahead of libgcc.  Test executables run under
# qemu-arm -cpu ti925t, an ARMv4T core.
#
# Sets TARGET_ARMV4T_SYSROOT for the project's own target-only parts.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_VERSION 2.6.16)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(target_cross arm-linux-gnueabi)
set(target_dir "${CMAKE_CURRENT_LIST_DIR}")

# The sysroot is <build folder>/sysroot; -DTARGET_ARMV4T_SYSROOT=DIR/sysroot
# shares the one prepared in DIR.  try_compile reads this file again in a
# folder of its own and is handed the variable.
if(NOT TARGET_ARMV4T_SYSROOT)
  set(TARGET_ARMV4T_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")
endif()
get_filename_component(target_sysroot_name "${TARGET_ARMV4T_SYSROOT}" NAME)
if(NOT target_sysroot_name STREQUAL "sysroot")
  message(FATAL_ERROR "TARGET_ARMV4T_SYSROOT must name a folder called sysroot: ${TARGET_ARMV4T_SYSROOT}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARGET_ARMV4T_SYSROOT)

get_property(target_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT target_in_try_compile)
  get_filename_component(target_sysroot_parent "${TARGET_ARMV4T_SYSROOT}" DIRECTORY)
  execute_process(COMMAND sh "${target_dir}/prepare_sysroot.sh" "${target_sysroot_parent}"
                  RESULT_VARIABLE target_prepare_result)
  if(NOT target_prepare_result EQUAL 0)
    message(FATAL_ERROR "prepare_sysroot.sh failed (${target_prepare_result})")
  endif()
endif()

set(CMAKE_C_COMPILER ${target_cross}-gcc)
set(CMAKE_CXX_COMPILER ${target_cross}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu ti925t)

# The compiler's own header folders: its C++ headers (from its search list)
# and its freestanding headers, the last resort after musl's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE target_search_list)
string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)End of search list" _ "${target_search_list}")
string(REPLACE "\n" ";" target_search_list "${CMAKE_MATCH_1}")
set(target_cxx_includes "")
foreach(dir IN LISTS target_search_list)
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+/")
    file(REAL_PATH "${dir}" dir)
    string(APPEND target_cxx_includes " -isystem ${dir}")
  endif()
endforeach()
if(target_cxx_includes STREQUAL "")
  message(FATAL_ERROR "no C++ header folder in the search list of ${CMAKE_CXX_COMPILER}")
endif()
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE target_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

set(target_arch_flags "-march=armv4t -marm -mfloat-abi=soft")
set(target_c_includes "-nostdinc -isystem ${TARGET_ARMV4T_SYSROOT}/usr/include -isystem ${target_gcc_include}")
set(CMAKE_C_FLAGS_INIT "${target_arch_flags} ${target_c_includes}")
set(CMAKE_CXX_FLAGS_INIT
    "${target_arch_flags} -nostdinc ${target_cxx_includes} -isystem ${TARGET_ARMV4T_SYSROOT}/usr/include -isystem ${target_gcc_include} -include ${target_dir}/musl_cxx_compat.h")
# A static musl program never write-protects its relocated data after start-up
# (nothing there reads PT_GNU_RELRO), so its page-aligned padding is dropped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -specs=${TARGET_ARMV4T_SYSROOT}/musl.specs -Wl,-z,norelro")

set(CMAKE_FIND_ROOT_PATH "${TARGET_ARMV4T_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
