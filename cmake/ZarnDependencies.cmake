# The third-party packages the library links, all from Debian. The build includes this
# file, and the installed zarn_packageConfig.cmake includes its installed copy, so that a
# consumer finds exactly the set the library was built against.
#
# Inside find_package(zarn_package) a missing package makes zarn_package not found, with
# the caller's QUIET and REQUIRED passed on (find_dependency's rule); the config checks
# zarn_package_FOUND after including this file. In the build a missing package is an error.
# The file defines no command and unsets its own variables, so that nothing of it stays
# in the scope of a consumer's find_package.
if(CMAKE_FIND_PACKAGE_NAME STREQUAL "zarn_package")
  set(_zarn_find_options)
  if(zarn_package_FIND_QUIETLY)
    list(APPEND _zarn_find_options QUIET)
  endif()
  if(zarn_package_FIND_REQUIRED)
    list(APPEND _zarn_find_options REQUIRED)
  endif()
  set(_zarn_pkg_options QUIET)
else()
  set(_zarn_find_options REQUIRED)
  set(_zarn_pkg_options)
endif()
set(_zarn_missing "")

# Debian's CapnProtoConfig.cmake checks for libatomic with a C test program, which fails
# when only C++ is enabled; a C++-only project gets C enabled here for that check.
if(NOT CMAKE_C_COMPILER_LOADED)
  include(CheckLanguage)
  check_language(C)
  if(CMAKE_C_COMPILER)
    enable_language(C)
  else()
    set(_zarn_missing "Cap'n Proto's CMake package needs a C compiler (install gcc)")
  endif()
endif()

if(NOT _zarn_missing)
  foreach(_zarn_dependency IN ITEMS "CapnProto CONFIG" "OpenSSL COMPONENTS Crypto" "PkgConfig")
    separate_arguments(_zarn_arguments UNIX_COMMAND "${_zarn_dependency}")
    list(GET _zarn_arguments 0 _zarn_name)
    find_package(${_zarn_arguments} ${_zarn_find_options})
    if(NOT ${_zarn_name}_FOUND)
      set(_zarn_missing
        "zarn_package could not be found because dependency ${_zarn_name} could not be found.")
      break()
    endif()
  endforeach()
endif()

if(NOT _zarn_missing)
  pkg_check_modules(ZSTD ${_zarn_pkg_options} IMPORTED_TARGET libzstd)
  if(NOT ZSTD_FOUND)
    set(_zarn_missing "libzstd not found through pkg-config (install libzstd-dev)")
  endif()
endif()

if(_zarn_missing)
  if(CMAKE_FIND_PACKAGE_NAME STREQUAL "zarn_package")
    set(zarn_package_NOT_FOUND_MESSAGE "${_zarn_missing}")
    set(zarn_package_FOUND FALSE)
  else()
    message(FATAL_ERROR "${_zarn_missing}")
  endif()
endif()
unset(_zarn_find_options)
unset(_zarn_pkg_options)
unset(_zarn_missing)
unset(_zarn_arguments)
unset(_zarn_name)
