# Run by ctest through the include file that zentrix_add_test_suites() writes: lists the
# program's suites into ${suites_file} when that is missing or older than the program, then
# adds its tests. Inputs: program, prefix, properties, locks, own_pids, working_dir, suites_file and
# include_file (rewritten by CMake when the properties change).
if(NOT EXISTS "${program}")
  add_test("${prefix}:NOT_BUILT" "${program}")
  return()
endif()
if(NOT EXISTS "${suites_file}" OR "${program}" IS_NEWER_THAN "${suites_file}"
   OR "${include_file}" IS_NEWER_THAN "${suites_file}")
  execute_process(COMMAND "${program}" --gtest_list_tests WORKING_DIRECTORY "${working_dir}" TIMEOUT 120
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  foreach(line IN LISTS lines)
    # A suite's line is its name and a dot (a typed suite adds a comment); its tests follow indented.
    if(NOT line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    set(name "${prefix}:${suite}")
    set(lock "")
    foreach(entry IN LISTS locks)
      if(entry MATCHES "^${suite}=(.+)$")
        set(lock "RESOURCE_LOCK [==[${CMAKE_MATCH_1}]==]")
      endif()
    endforeach()
    set(launch "")
    list(FIND own_pids "${suite}" own)
    if(NOT own EQUAL -1)
      set(launch "unshare --pid --fork --mount-proc ")
    endif()
    string(APPEND content
      "add_test([==[${name}]==] ${launch}[==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==] ${properties} ${lock})\n")
  endforeach()
  file(WRITE "${suites_file}" "${content}")
endif()
include("${suites_file}")
