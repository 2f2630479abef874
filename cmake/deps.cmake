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
# Deflate and inflate of backup archives' table files (ISA-L: several times zlib's speed).
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The embeddable mDNS stack of src/mdns.
pkg_check_modules(AVAHI_CORE REQUIRED IMPORTED_TARGET avahi-core)
# Terminal column widths of characters (tables with wide and combining characters).
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# A generated compose file is parsed before it is written.
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
# The window (GTK 3, WebKitGTK 4.1), its tray icon (Ayatana AppIndicator), the page's
# compression (Brotli) and the tray picture (libpng).
pkg_check_modules(GUI_TOOLKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
# The tests' desktop speaks D-Bus through GIO alone.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
# GTK's, GIO's and RE2's flags carry -pthread, which the shared precompiled headers were made
# without; Threads::Threads gives the programs what it stands for at link time.
foreach(_target PkgConfig::GUI_TOOLKIT PkgConfig::GIO PkgConfig::RE2)
  get_target_property(_options ${_target} INTERFACE_COMPILE_OPTIONS)
  list(REMOVE_ITEM _options -pthread)
  set_target_properties(${_target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${_options}")
endforeach()
# gmodule asks for --export-dynamic so that GtkBuilder files can name handlers; we build no
# window from such files. Exported, the program's own copies of library templates would be
# what WebKit's libraries bind to at run time.
get_target_property(_links PkgConfig::GUI_TOOLKIT INTERFACE_LINK_OPTIONS)
list(REMOVE_ITEM _links -Wl,--export-dynamic)
set_target_properties(PkgConfig::GUI_TOOLKIT PROPERTIES INTERFACE_LINK_OPTIONS "${_links}")
