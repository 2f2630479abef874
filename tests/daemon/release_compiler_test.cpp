// The compiler of the release build (scripts/lib/release-build.sh) at the release build's
// optimisation levels, on the case of cmake/coroutine_thread_local.cpp: a coroutine resumed
// on another thread must use that thread's thread-local variables. The daemon's request
// loop is such a coroutine; clang 16 keeps the first thread's there, and the daemon it
// built corrupted its heap under two clients. The test build itself is not optimised and
// compiles the case right with any compiler, so the case is compiled here anew.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

TEST(ReleaseCompiler, ACoroutineResumedOnAnotherThreadUsesThatThreadsVariables) {
  const std::string root = test::source_dir().parent_path().string();
  test::TempDir dir;
  // Release and RelWithDebInfo, as CMake gives them.
  for (const std::string flags : {"-O3 -DNDEBUG", "-O2 -g -DNDEBUG"}) {
    const std::string program = (dir / "check").string();
    auto compile = test::start_program(
        {"bash", "-c",
         "cd \"$1\" && . scripts/lib/release-build.sh && "
         "exec \"$ZENTRIX_RELEASE_CXX\" -std=c++20 $2 -pthread cmake/coroutine_thread_local.cpp -o \"$3\"",
         "bash", root, flags, program});
    ASSERT_EQ(compile.wait_for(std::chrono::minutes(2)), 0) << flags;
    auto run = test::start_program({program});
    EXPECT_EQ(run.wait_for(std::chrono::seconds(30)), 0) << "compiled with " << flags;
  }
}

// A release build that fails is not silent: a small project whose one source does not
// compile, built by the same function scripts/run calls, shows the compiler's error line
// and where the whole log is, and the function fails.
TEST(ReleaseCompiler, AFailedBuildShowsTheCompilersErrorAndItsLog) {
  const std::string root = test::source_dir().parent_path().string();
  test::TempDir dir;
  std::filesystem::create_directories(dir / "scripts" / "lib");
  std::filesystem::copy_file(root + "/scripts/lib/compiler-cache.sh", dir / "scripts" / "lib" / "compiler-cache.sh");
  std::ofstream(dir / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.25)\nproject(broken CXX)\n"
                                           "add_executable(zelv-zentrix main.cpp)\n";
  std::ofstream(dir / "main.cpp") << "int main() { return undeclared_name_here; }\n";
  const std::string err = (dir / "err.txt").string();
  auto build = test::start_program(
      {"bash", "-c", "cd \"$2\" && . \"$1/scripts/lib/release-build.sh\" && zentrix_release_build build 2 2>\"$3\"",
       "bash", root, dir.path().string(), err});
  EXPECT_EQ(build.wait_for(std::chrono::minutes(2)), 1);
  std::stringstream shown;
  shown << std::ifstream(err).rdbuf();
  EXPECT_NE(shown.str().find("failed:"), std::string::npos) << shown.str();
  EXPECT_NE(shown.str().find("main.cpp:1:"), std::string::npos) << shown.str();
  EXPECT_NE(shown.str().find("undeclared_name_here"), std::string::npos) << shown.str();
  EXPECT_NE(shown.str().find("The whole build log: build/release-build.log"), std::string::npos) << shown.str();
}

}  // namespace
}  // namespace zentrix
