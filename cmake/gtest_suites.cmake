# zentrix_add_test_suites(<target> <prefix> [PROPERTIES <name> <value>...]
#                         [LOCKS <suite>=<resource>...] [OWN_PIDS <suite>...])
# Registers one ctest test per test suite of a GoogleTest program: "<prefix>:<Suite>",
# which runs the program with --gtest_filter=<Suite>.*. One process per suite rather than
# per test: most tests take a few milliseconds, and a process of the sanitizer build
# costs a tenth of a second to start and to check for leaks at its end. The suites are
# listed when ctest starts (as the program may not exist when CMake runs) and listed
# again whenever the program is newer than the list. LOCKS gives a suite a RESOURCE_LOCK.
# OWN_PIDS runs a suite in a process namespace of its own (root only), where it sees and
# can stop no process of another test. EACH_CASE registers every test of a suite as a test
# of its own, "<prefix>:<Suite>.<Test>": suites of cases that take minutes each (a real
# engine's containers), so that each case has the whole time limit to itself.
function(zentrix_add_test_suites target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROPERTIES;LOCKS;OWN_PIDS;EACH_CASE")
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(include_file ${dir}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(prefix [==[${prefix}]==])
set(properties [==[${arg_PROPERTIES}]==])
set(locks [==[${arg_LOCKS}]==])
set(own_pids [==[${arg_OWN_PIDS}]==])
set(each_case [==[${arg_EACH_CASE}]==])
set(working_dir [==[${dir}]==])
set(suites_file [==[${dir}/${target}_suites.cmake]==])
set(include_file [==[${include_file}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites_list.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
