# Third-party packages, all from Debian. Kept in one place so that the
# installed package config finds exactly the same set.
find_package(CapnProto CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
