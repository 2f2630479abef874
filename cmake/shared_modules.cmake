# zentrix_shared_modules(<name> [BASE <library>] <module targets...>): the modules as one
# shared library, for the test programs of the sanitizer build.
#
# Each of the forty test programs linked every module's objects (460 MB of archives) on its
# own: most of a build whose units came from the compiler cache. The library is linked once,
# and its users link only their own code. The program itself stays static.
#
# With BASE, the library holds only the given modules and takes every other module from
# BASE, an earlier such library, never from a second copy of its archives.
function(zentrix_shared_modules name)
  cmake_parse_arguments(arg "" "BASE" "" ${ARGN})
  set(modules ${arg_UNPARSED_ARGUMENTS})
  add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  # Its own references bind to its own definitions: no symbol look-ups for the loader at
  # each of the thousand test starts, which then cost what they did with static modules.
  # No program defines a module's symbol again or copies its data (all code is compiled
  # position-independent), so nothing is split in two.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  # The archives once whole, then as libraries for their dependencies' sake.
  set(archives "")
  foreach(module ${modules})
    list(APPEND archives $<TARGET_FILE:${module}>)
  endforeach()
  if(arg_BASE)
    target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
    target_link_libraries(${name} PUBLIC ${arg_BASE})
    add_dependencies(${name} ${modules})
  else()
    target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${modules})
  endif()

  # Its users get what the modules give theirs and the other libraries the modules use, but
  # never the module archives themselves: the linker would read all of them again.
  set(queue ${modules})
  set(seen "")
  set(external "")
  while(queue)
    list(POP_FRONT queue target)
    if(target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(dep MATCHES "^zx_")
        list(APPEND queue ${dep})
      elseif(NOT dep IN_LIST external)
        list(APPEND external ${dep})
      endif()
    endforeach()
  endwhile()
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} INTERFACE ZENTRIX_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} INTERFACE ${external})
endfunction()
