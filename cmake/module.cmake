# zentrix_module(<name> <sources...>) declares the static library zx_<name> for src/<name>/
# and registers it for the executable. Dependencies are added by the module's own
# target_link_libraries(zx_<name> PUBLIC ...).
function(zentrix_module name)
  add_library(zx_${name} STATIC ${ARGN})
  target_include_directories(zx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(zx_${name} PUBLIC ZENTRIX_VERSION="${PROJECT_VERSION}")
  set_property(GLOBAL APPEND PROPERTY ZENTRIX_MODULES zx_${name})
endfunction()
