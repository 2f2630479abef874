# Debian's packages; scripts/install-deps installs them.
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url json)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The embeddable mDNS stack of src/mdns.
pkg_check_modules(AVAHI_CORE REQUIRED IMPORTED_TARGET avahi-core)
# Terminal column widths of characters (tables with wide and combining characters).
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# A generated compose file is parsed before it is written.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
