#pragma once

// Commands the setup screens use beside the steps: the compose deployment's env files,
// the radiology catalogue seed, the elevated restart, and the clock check that tells the
// operator why the cloud sign-in fails on a machine whose clock is off.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "error/app_error.h"
#include "seed/seed.h"

namespace zentrix::commands {

struct EnvFileEntry {
  std::string name;
  std::string content;
  friend bool operator==(const EnvFileEntry&, const EnvFileEntry&) = default;
};

// The env files of the compose folder that exist, in the fixed order of their names.
// One that exists but does not read fails the whole list.
[[nodiscard]] Result<std::vector<EnvFileEntry>> get_env_files();
// Replaces one env file, named exactly as one of the known names (no path can be given),
// owner-only: the files hold the database passwords. Returns the file's path.
[[nodiscard]] Result<std::string> save_env_file(std::string_view name, std::string_view content);

[[nodiscard]] Result<seed::SeedReport> seed_master_data(bool radiology);

// Relaunch with administrator rights. `pkexec` asks for them and runs the program given
// as argv (never through a shell). It clears the environment, so the display variables a
// GUI needs are handed over through `env`. pkexec waits for what it runs: the copy started
// with --elevated-restart is expected to detach and exit at once.
inline constexpr std::string_view kElevationCancelled = "Elevation was cancelled.";
[[nodiscard]] TextResult<std::vector<std::string>> elevated_restart_argv(const std::filesystem::path& executable);
// Ok once the elevated copy was launched; `request_exit` has then been asked to end this
// process with code 0. Otherwise the text to show, and this process goes on untouched.
[[nodiscard]] TextResult<void> restart_as_admin(const std::function<void(int exit_code)>& request_exit);

inline constexpr std::int64_t kClockToleranceSeconds = 90;

struct SystemClockStatus {
  bool checked = false;
  bool ok = true;
  std::int64_t skew_seconds = 0;
  std::int64_t tolerance_seconds = kClockToleranceSeconds;
  std::string local_time;
  std::optional<std::string> server_time;
  std::string timezone_offset;
  std::optional<std::string> source;
  std::string message;
  friend bool operator==(const SystemClockStatus&, const SystemClockStatus&) = default;
};

[[nodiscard]] SystemClockStatus unchecked_clock_status(std::string local_time, std::string timezone_offset,
                                                       std::string message);

// The time sources, asked in this order: the OAuth token endpoint
// ($ZENTRIX_CLOCK_TOKEN_URL) and the connectivity probe ($ZENTRIX_NET_PROBE_URL). Any
// answer with a readable Date header will do, whatever its status.
[[nodiscard]] std::vector<std::string> clock_source_urls();

// The operator's sentence for a skew (local minus source, whole seconds).
[[nodiscard]] std::string clock_skew_message(std::int64_t skew_seconds);

using LocalClock = std::function<std::chrono::system_clock::time_point()>;
// Never fails: what goes wrong is reported inside the status.
[[nodiscard]] SystemClockStatus check_system_clock();
[[nodiscard]] SystemClockStatus check_system_clock(const std::vector<std::string>& sources, const LocalClock& now);

[[nodiscard]] base::Json env_file_entry_to_json(const EnvFileEntry& entry);
[[nodiscard]] base::Json system_clock_status_to_json(const SystemClockStatus& status);

}  // namespace zentrix::commands
