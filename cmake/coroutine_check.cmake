# An optimised build of the program needs a compiler whose coroutines, resumed on another
# thread, use that thread's thread-local variables: the daemon's request loop is resumed on
# any of its I/O threads and Asio keeps its per-thread memory caches in such variables.
# clang 16 from -O1 up keeps the first thread's (cmake/coroutine_thread_local.cpp), and a
# daemon it built crashed under two clients; this refuses such a build at configure time.
# The sanitizer build (-O0) and the fuzz targets (no daemon) are left alone.
if(NOT ZENTRIX_SANITIZE AND NOT ZENTRIX_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _zx_type)
  separate_arguments(_zx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_zx_type}}")
  try_run(ZENTRIX_COROUTINE_TLS_RUN ZENTRIX_COROUTINE_TLS_COMPILED
    SOURCES ${PROJECT_SOURCE_DIR}/cmake/coroutine_thread_local.cpp
    COMPILE_DEFINITIONS ${_zx_flags}
    LINK_LIBRARIES Threads::Threads
    CXX_STANDARD 20
    RUN_OUTPUT_VARIABLE _zx_output)
  if(NOT ZENTRIX_COROUTINE_TLS_COMPILED OR NOT ZENTRIX_COROUTINE_TLS_RUN EQUAL 0)
    unset(ZENTRIX_COROUTINE_TLS_RUN CACHE)
    string(REGEX REPLACE "\n.*" "" _zx_output "${_zx_output}")
    string(JOIN " " _zx_flags ${_zx_flags})
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) with "
      "'${_zx_flags}' keeps a thread's thread-local variables in a coroutine resumed on another "
      "thread (${_zx_output}): the daemon it builds would corrupt its heap under concurrent "
      "requests. Build an optimised program with g++ (scripts/run does).")
  endif()
endif()
