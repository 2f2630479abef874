# Sourced by the scripts that build the program to run it (scripts/run, the daemon's
# benchmarks) and by the test of the release compiler (tests/daemon/release_compiler_test.cpp).
#
# The release build: Release, one unit per folder with the shared precompiled headers,
# compiled by g++ 12. Not by clang 16, although it compiles the program in half the time:
# from -O1 up it keeps the address of a thread-local variable in a coroutine's frame across
# a suspension, so a coroutine resumed on another thread goes on with the first thread's
# copy. The daemon's request loop is resumed on any of its I/O threads, and Asio keeps its
# per-thread memory caches in such variables: built by clang 16, two clients crashed the
# daemon within seconds (cmake/coroutine_thread_local.cpp is the case reduced).
ZENTRIX_RELEASE_CC=gcc-12
ZENTRIX_RELEASE_CXX=g++-12

# zentrix_release_build DIR [JOBS [TESTS]]: configures and builds the program in DIR, from
# the checkout's root, through the compiler cache; TESTS=ON configures the test programs too
# (built by neither; zentrix_release_tests_check parses them). The build keeps quiet while it
# works: its whole output goes to DIR/release-build.log. When it fails, the compiler's errors
# (or the log's end) and the log's place are shown, and the function fails.
zentrix_release_build() {
  . scripts/lib/compiler-cache.sh
  # A folder configured by another compiler (scripts/run's builds were clang's) starts
  # anew: CMake would first configure it once more with the old compiler.
  local cached
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$cached" ] && [ "$(basename "$cached")" != "$ZENTRIX_RELEASE_CXX" ]; then
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
  mkdir -p "$1"
  local log="$1/release-build.log"
  : >"$log"
  if ! cmake -S . -B "$1" -G Ninja -DCMAKE_C_COMPILER="$ZENTRIX_RELEASE_CC" -DCMAKE_CXX_COMPILER="$ZENTRIX_RELEASE_CXX" \
      -DCMAKE_BUILD_TYPE=Release -DZENTRIX_UNITY=ON -DZENTRIX_TESTS="${3:-OFF}" -DZENTRIX_BENCH=OFF >>"$log" 2>&1 ||
     ! cmake --build "$1" --target zelv-zentrix -j "${2:-$(nproc)}" >>"$log" 2>&1; then
    zentrix_release_build_failed "$log"
    return 1
  fi
}

# zentrix_release_tests_check DIR [JOBS]: g++ 12 parses every unit of the test programs of
# the release build in DIR (configured with TESTS=ON): both compilers build the whole tree,
# and this keeps the tests so at a fraction of a build's cost. The units are only parsed and
# checked (-fsyntax-only, which the compiler cache keeps too), not compiled or linked. Their
# shared header is read as text, not precompiled: a precompiled one holds the build folder's
# path, so the cache would key every unit of a fresh clone anew (and hash 160 MB per unit).
# Quiet while it works (DIR/tests-check.log); fails showing the compiler's errors.
zentrix_release_tests_check() {
  local log="$1/tests-check.log"
  : >"$log"
  # Each unit's own command with -fsyntax-only and without its dependency file.
  if ! python3 - "$1" <<'PY' | xargs -0 -r -n 1 -P "${2:-$(nproc)}" sh -c >>"$log" 2>&1; then
import json, os, re, shlex, shutil, sys
build = sys.argv[1]
launcher = "ccache " if shutil.which("ccache") else ""
for unit in json.load(open(build + "/compile_commands.json")):
    command = unit["command"]
    # A unit made by a build step (the page's assets as code) holds no test of its own.
    if " -o tests/" not in command or " -o tests/CMakeFiles/zx_pch_tests.dir/" in command or \
            not os.path.exists(unit["file"]):
        continue
    command = re.sub(r" -MD -MT \S+ -MF \S+", "", command)
    sys.stdout.write("cd " + shlex.quote(unit["directory"]) + " && " + launcher + command + " -fsyntax-only\0")
PY
    zentrix_release_build_failed "$log" "The test programs' check with $ZENTRIX_RELEASE_CXX"
    return 1
  fi
}

# zentrix_release_build_failed LOG [WHAT]: what a person needs of a failed build's log: the
# compiler's, linker's and CMake's error lines, else the log's last lines.
zentrix_release_build_failed() {
  local log=$1
  {
    echo "${2:-The release build ($ZENTRIX_RELEASE_CXX)} failed:"
    # An error line and the source line and caret the compiler prints below it.
    if grep -qE ': (fatal )?error:|CMake Error|undefined reference' "$log"; then
      grep -E -A2 ': (fatal )?error:|CMake Error|undefined reference' "$log" | head -n 60
    else
      tail -n 40 "$log"
    fi
    echo "The whole build log: $log"
  } >&2
}
