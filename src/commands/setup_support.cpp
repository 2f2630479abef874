/*
 * Handles the env files of the compose folder, the relaunch of the program with administrator
 * rights and the check of the local clock against web servers. Nothing is kept between calls:
 * folders, variables and sources are looked up each time. A save passes the name check, the
 * content check and the opening of the folder, in that order, before a byte is written. The
 * relaunch builds its argument list, waits for it to end and asks this process to exit only on
 * success. The clock check takes the first source with a readable date and reports trouble inside
 * its status instead of as an error.
 */
#include "commands/setup_support.h"

#include <fmt/format.h>

#include <array>

#include <nlohmann/json.hpp>

#include "audit/audit_log.h"
#include "base/json_write.h"
#include "base/time_text.h"
#include "cloud/token_source.h"
#include "commands/logger.h"
#include "compose_template/templates.h"
#include "config/env_text.h"
#include "net/http_client.h"
#include "network/network_check.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/self.h"
#include "os/subprocess.h"

namespace zentrix::commands {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// What a GUI started by root needs to reach the user's display and session.
constexpr std::array<std::string_view, 4> kDisplayVariables = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                               "XDG_RUNTIME_DIR"};

// Limits the connection and the whole request alike, for each source. With two sources that both
// stay silent the check takes about ten seconds.
constexpr std::chrono::seconds kClockSourceTimeout{5};

// Expects a magnitude, not a signed skew. From one hour on the seconds are dropped: 125 gives "2m
// 5s", 3725 gives "1h 2m".
std::string duration_words(std::int64_t seconds) {
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
}

// The source's clock from its Date header, when it answers with a readable one.
std::optional<base::SysTime> source_time(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.connect_timeout = kClockSourceTimeout;
  request.total_timeout = kClockSourceTimeout;
  auto response = net::http_request(request);
  if (!response) {
    logger()->debug("Clock source {} did not answer: {}", url, response.error().to_string());
    return std::nullopt;
  }
  const auto date = response->header("Date");
  if (!date) return std::nullopt;
  return base::parse_rfc2822(*date);
}

}  // namespace

Result<std::vector<EnvFileEntry>> get_env_files() {
  const fs::path dir = compose_template::compose_env_dir();
  std::vector<EnvFileEntry> out;
  for (std::string_view name : compose_template::kEnvTemplateNames) {
    const fs::path path = dir / name;
    std::error_code ec;
    // A missing file is left out without a word. The error code is not looked at, so a path whose
    // existence cannot be determined counts as missing too.
    if (!fs::exists(path, ec)) continue;
    auto text = os::read_file(path);
    if (!text) return fail(text.error());
    out.push_back({std::string(name), std::move(*text)});
  }
  return out;
}

Result<std::string> save_env_file(std::string_view name, std::string_view content) {
  // Only an exact match with a known name gets past this point, which is why the name can be
  // joined to the folder below without further checks.
  if (auto known = compose_template::check_env_file_name(name); !known) return fail(known.error());
  // Refused before the folder is opened, so a rejected text leaves the existing file as it was.
  if (auto problem = config::env_text_problem(content)) {
    return fail(AppError::validation(fmt::format("{} not saved: {}", name, *problem)));
  }
  const fs::path dir = compose_template::compose_env_dir();
  auto folder = compose_template::open_compose_side_folder(dir);
  if (!folder) return fail(folder.error());
  const fs::path path = dir / name;
  // The write goes through the opened folder; `path` serves only the log line and the return
  // value.
  if (auto written = folder->write_file(name, content, os::kOwnerOnly); !written) {
    return fail(written.error());
  }
  logger()->info("Saved env file: {}", path.string());
  return path.string();
}

Result<seed::SeedReport> seed_master_data(bool radiology) {
  logger()->info("Seeding master data (radiology={})", radiology);
  return seed::seed_radiology_services(radiology);
}

TextResult<std::vector<std::string>> elevated_restart_argv(const fs::path& executable) {
  const std::string program = executable.string();
  // env reads every argument holding "=" before the program as a variable: such a path
  // would start nothing and still end well, and the GUI would close for nothing.
  if (program.find('=') != std::string::npos) {
    return std::unexpected(
        fmt::format("Cannot locate the executable: {} holds '=', which cannot be started through env", program));
  }
  const auto env_program = os::find_on_path("env");
  std::vector<std::string> argv = {"pkexec", env_program ? env_program->string() : std::string("env")};
  for (std::string_view name : kDisplayVariables) {
    // An empty variable is skipped like an unset one: passing "DISPLAY=" would define it as empty
    // in the new process instead of leaving it undefined.
    if (auto value = os::env_value(name); value && !value->empty()) {
      argv.push_back(fmt::format("{}={}", name, *value));
    }
  }
  // The order matters to env: assignments first, then the program, then the program's own
  // arguments. A variable added after this line would reach the program as an argument.
  argv.push_back(program);
  argv.emplace_back("--elevated-restart");
  return argv;
}

TextResult<void> restart_as_admin(const std::function<void(int exit_code)>& request_exit) {
  auto executable = os::current_executable();
  if (!executable) return std::unexpected(fmt::format("Cannot locate the executable: {}", executable.error().message));
  auto argv = elevated_restart_argv(*executable);
  if (!argv) return std::unexpected(argv.error());

  os::Command command;
  command.description = "Relaunch with administrator rights";
  command.argv = std::move(*argv);
  auto ran = os::run_command(command);
  if (!ran) return std::unexpected(fmt::format("Failed to relaunch: {}", ran.error().to_string()));
  if (ran->signal != 0 || ran->timed_out) {
    return std::unexpected(fmt::format("Failed to relaunch: {}", os::command_failure_text(command, *ran)));
  }
  // 126 and 127 are pkexec's own refusals (prompt dismissed, not authorised); any other
  // code came from the elevated copy, which did not take over either.
  if (ran->exit_code != 0) return std::unexpected(std::string(kElevationCancelled));
  // Every failure above has returned by now, so this process is asked to end only after the
  // command came back with code 0.
  request_exit(0);
  return {};
}

// `ok` stays true although nothing was compared, so an offline machine is not reported as having a
// wrong clock. Look at `checked` to tell this from a verified one.
SystemClockStatus unchecked_clock_status(std::string local_time, std::string timezone_offset, std::string message) {
  return SystemClockStatus{
      .checked = false,
      .ok = true,
      .skew_seconds = 0,
      .tolerance_seconds = kClockToleranceSeconds,
      .local_time = std::move(local_time),
      .server_time = std::nullopt,
      .timezone_offset = std::move(timezone_offset),
      .source = std::nullopt,
      .message = std::move(message),
  };
}

std::vector<std::string> clock_source_urls() {
  return {os::env_or("ZENTRIX_CLOCK_TOKEN_URL", cloud::kDefaultTokenUri), network::network_endpoints().probe_url};
}

std::string clock_skew_message(std::int64_t skew_seconds) {
  // The limit is inclusive, as it is for `ok` in check_system_clock, and the two must stay alike.
  // A skew of -90 is in sync; -91 reads "1m 31s behind".
  const std::int64_t magnitude = skew_seconds < 0 ? -skew_seconds : skew_seconds;
  if (magnitude <= kClockToleranceSeconds) return "System clock is in sync with real time.";
  return fmt::format("System clock is {} {} real time. Cloud sign-in (GCP) will fail until the clock is synced.",
                     duration_words(magnitude), skew_seconds > 0 ? "ahead of" : "behind");
}

SystemClockStatus check_system_clock() {
  return check_system_clock(clock_source_urls(), [] { return system_clock::now(); });
}

SystemClockStatus check_system_clock(const std::vector<std::string>& sources, const LocalClock& now) {
  const std::string local_time = audit::local_rfc3339(system_clock::to_time_t(now()));
  // The text always ends in the offset "+hh:mm".
  const std::string offset = local_time.substr(local_time.size() - 6);

  for (const auto& url : sources) {
    const auto source = source_time(url);
    if (!source) continue;
    // The clock is read again after the answer, so that time spent waiting for silent sources does
    // not count as skew. The cast cuts towards zero: 90.9 seconds become 90 and still pass.
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(now() - *source).count();
    const std::int64_t magnitude = skew < 0 ? -skew : skew;
    return SystemClockStatus{
        .checked = true,
        .ok = magnitude <= kClockToleranceSeconds,
        .skew_seconds = skew,
        .tolerance_seconds = kClockToleranceSeconds,
        .local_time = local_time,
        .server_time = base::format_rfc3339(*source, base::TimeSuffix::Offset),
        .timezone_offset = offset,
        .source = url,
        .message = clock_skew_message(skew),
    };
  }
  return unchecked_clock_status(local_time, offset, "Could not reach a time source to verify the clock (offline?).");
}

base::Json env_file_entry_to_json(const EnvFileEntry& entry) {
  base::Json j = base::Json::object();
  j["name"] = entry.name;
  j["content"] = entry.content;
  return j;
}

base::Json system_clock_status_to_json(const SystemClockStatus& s) {
  base::Json j = base::Json::object();
  j["checked"] = s.checked;
  j["ok"] = s.ok;
  j["skew_seconds"] = s.skew_seconds;
  j["tolerance_seconds"] = s.tolerance_seconds;
  j["local_time"] = s.local_time;
  // Holds no value when no source could be used, and the same goes for `source` below.
  j["server_time"] = base::optional_json(s.server_time);
  j["timezone_offset"] = s.timezone_offset;
  j["source"] = base::optional_json(s.source);
  j["message"] = s.message;
  return j;
}

}  // namespace zentrix::commands
