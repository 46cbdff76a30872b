# The third-party packages the library links, all from Debian. The build includes this
# file, and the installed zarn_packageConfig.cmake includes its installed copy, so that a
# consumer finds exactly the set the library was built against.
#
# Inside find_package(zarn_package) a missing package makes zarn_package not found, with
# the caller's QUIET and REQUIRED (find_dependency's rule); the config checks
# zarn_package_FOUND after including this file. In the build a missing package is an error.
include(CMakeFindDependencyMacro)
if(CMAKE_FIND_PACKAGE_NAME STREQUAL "zarn_package")
  macro(_zarn_missing message)
    set(zarn_package_NOT_FOUND_MESSAGE "${message}")
    set(zarn_package_FOUND FALSE)
    return()
  endmacro()
  macro(_zarn_find_package)
    find_dependency(${ARGN})
  endmacro()
  set(_zarn_pkg_quiet QUIET)
else()
  macro(_zarn_missing message)
    message(FATAL_ERROR "${message}")
  endmacro()
  macro(_zarn_find_package)
    find_package(${ARGN} REQUIRED)
  endmacro()
  set(_zarn_pkg_quiet)
endif()

# Debian's CapnProtoConfig.cmake checks for libatomic with a C test program, which fails
# when only C++ is enabled; a C++-only project gets C enabled here for that check.
if(NOT CMAKE_C_COMPILER_LOADED)
  include(CheckLanguage)
  check_language(C)
  if(NOT CMAKE_C_COMPILER)
    _zarn_missing("Cap'n Proto's CMake package needs a C compiler (install gcc)")
  endif()
  enable_language(C)
endif()

_zarn_find_package(CapnProto CONFIG)
_zarn_find_package(OpenSSL COMPONENTS Crypto)
_zarn_find_package(PkgConfig)
pkg_check_modules(ZSTD ${_zarn_pkg_quiet} IMPORTED_TARGET libzstd)
if(NOT ZSTD_FOUND)
  _zarn_missing("libzstd not found through pkg-config (install libzstd-dev)")
endif()
unset(_zarn_pkg_quiet)
