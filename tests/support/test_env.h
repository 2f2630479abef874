#pragma once

// Small things most tests need: a temporary folder, an environment variable set for
// one scope, the real peers started by scripts/test, and corpus replay.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zentrix::config {
struct ZentrixConfig;
}

namespace zentrix::test {

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, removes) an environment variable; restores it at scope end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A base directory for the test's lifetime (ZENTRIX_BASE_DIR points at it).
// A test's folders all lie on one disk, where the program refuses to take a LAN folder
// (the share would look unmounted): the base directory allows it, and a test of that
// refusal sets ZENTRIX_LAN_ALLOW_SAME_DISK back.
class TempBaseDir {
 public:
  TempBaseDir() : env_("ZENTRIX_BASE_DIR", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv lan_on_same_disk_{"ZENTRIX_LAN_ALLOW_SAME_DISK", "1"};
};

bool in_ci();

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The value of a peer's environment variable (set by scripts/test), or nullopt. Use
// ZENTRIX_REQUIRE_PEER in a test: it skips locally when the peer is missing, and fails in CI.
std::optional<std::string> peer_env(const char* name);

#define ZENTRIX_REQUIRE_PEER(var)                                                          \
  do {                                                                                     \
    if (!::zentrix::test::peer_env(var)) {                                                 \
      if (::zentrix::test::in_ci()) FAIL() << "peer " << var << " is not running in CI";   \
      GTEST_SKIP() << "peer " << var << " not running (start it with scripts/test)";       \
    }                                                                                      \
  } while (0)

// For what the CI machine always has (root, a service unit, a kernel feature): skips
// locally when `condition` is false, and fails in CI.
#define ZENTRIX_REQUIRE_HOST(condition, why)                                                \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      if (::zentrix::test::in_ci()) FAIL() << "CI host lacks what the test needs: " << why; \
      GTEST_SKIP() << why;                                                                 \
    }                                                                                      \
  } while (0)

// The build folder: the nearest folder above the running program that holds CMakeCache.txt.
std::filesystem::path build_dir();
// The source folder of the tests, for fixtures and corpora.
std::filesystem::path source_dir();
// The built program.
std::filesystem::path program_path();

// Runs `body` on every file of `dir` (the seed corpus of a fuzz target); returns the count.
std::size_t replay_corpus(const std::filesystem::path& dir,
                          const std::function<int(const std::uint8_t*, std::size_t)>& body);

std::string read_text(const std::filesystem::path& path);
// How often `what` occurs in `text` (a log line said once, twice, ...).
std::size_t count_of(const std::string& text, const std::string& what);

// This process's peak resident size in KiB since the last reset_peak_resident() (or its
// start), from /proc/self/status's VmHWM.
long peak_resident_kib();
void reset_peak_resident();
void write_text(const std::filesystem::path& path, const std::string& text);

// The local time to the second as "YYYY-MM-DD HH:MM:SS", as an operator types a stop time;
// `from_now` later.
std::string local_now_text(std::chrono::seconds from_now = {});

// The permission bits of `path` (0 when it is missing).
unsigned mode_of(const std::filesystem::path& path);

// Changes the saved configuration under its lock, as the program does; fails the test
// when the file cannot be read or written.
void change_config(const std::function<void(config::ZentrixConfig&)>& change);
// Changes the saved configuration as an administrator's editor does: the file is rewritten
// without the program's settings check, so that it may hold values no writer stores.
void hand_edit_config(const std::function<void(config::ZentrixConfig&)>& change);
// zentrix.toml's text as it is on disk.
std::string config_file_text();

}  // namespace zentrix::test
