# Precompiled headers shared by the units of the unity build (the test build).
#
# There each folder is one unit, and most of what is left of a unit's time is parsing the
# same library headers again: the standard library, fmt, JSON, spdlog and, in the test
# programs, GoogleTest. They are parsed once for the program's modules and once for the
# test programs, and every unit reuses one of the two. A unit may define macros the header
# was built without (they are added after it); none defines one of its macros otherwise.
set(_zx_pch_common
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint> <cstdio>
  <cstring> <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <stop_token> <string> <string_view> <system_error>
  <thread> <utility> <vector>
  <fmt/format.h> <fmt/ranges.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)

# zentrix_pch_host(<name> HEADERS <extra headers...> LINK <libraries...>) builds the common
# headers and the extra ones with the flags the libraries give.
function(zentrix_pch_host name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;LINK")
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_compile_definitions(${name} PRIVATE ZENTRIX_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} PRIVATE fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json ${arg_LINK})
  target_precompile_headers(${name} PRIVATE ${_zx_pch_common} ${arg_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The header's inputs are generated anew by each configure: their times stay out of it.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  # Built every time (a few seconds), with the checksum its users' cached units are keyed to.
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/pch-compile.sh)
endfunction()

# A module's own precompiled header (kept for the per-file builds) gives way to the shared one.
#
# clang is handed the header with -include-pch, a path the compiler cache rewrites relative
# to the checkout (CMake's own form names it after -Xclang, which the cache leaves absolute).
# The header itself holds the build's folder names, so the cache keys its users to the
# checksum written beside it by cmake/pch-compile.sh instead (CCACHE_PCH_EXTSUM).
function(zentrix_reuse_pch host)
  get_target_property(host_dir ${host} BINARY_DIR)
  set(pch ${host_dir}/CMakeFiles/${host}.dir/cmake_pch.hxx.pch)
  foreach(target ${ARGN})
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS)
    # The header holds these libraries' headers, so each unit gets their compile definitions
    # too: g++ silently parses everything again when a definition differs from the header's.
    target_link_libraries(${target} PRIVATE fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${host})
      continue()
    endif()
    add_dependencies(${target} ${host})
    target_compile_options(${target} PRIVATE "SHELL:-include-pch ${pch}")
    get_target_property(sources ${target} SOURCES)
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${pch})
  endforeach()
endfunction()
