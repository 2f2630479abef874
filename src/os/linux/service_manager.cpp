/*
 * Lists and queries the host's services and builds the commands that control them, through
 * systemctl where systemd runs and otherwise through /etc/init.d and the service command. The
 * choice is made anew on each call. Listing and querying run their command here under the shorter
 * time-out, while a control command is only built and left to the caller to run. Names carry no
 * ".service" outside: listing strips it and the systemctl calls add it back.
 */
#include "os/service_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

namespace zentrix::os {

namespace fs = std::filesystem;

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(30);
constexpr auto kControlTimeout = std::chrono::seconds(180);
constexpr std::string_view kUnitSuffix = ".service";

// /etc/init.d holds helper files next to the scripts; they are no services.
bool is_init_script_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && name != "README" && name != "skeleton" && name != "rc" &&
         name != "rcS" && !name.ends_with(".sh") && !name.ends_with(".dpkg-old") && !name.ends_with(".dpkg-dist");
}

Command query(std::vector<std::string> argv, std::string description) {
  Command c;
  c.argv = std::move(argv);
  c.description = std::move(description);
  c.timeout = kQueryTimeout;
  // systemctl would otherwise wait for a pager or ask for a password.
  c.env = {{"SYSTEMD_PAGER", ""}, {"SYSTEMD_COLORS", "0"}};
  return c;
}

// The unit names of `systemctl list-unit-files --plain` without their ".service".
std::vector<std::string> service_units(std::string_view listing) {
  std::vector<std::string> names;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    // At the last line end may be npos, and npos + 1 wraps to 0: without this case the same line
    // would come round for ever.
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first);
    // From "cron.service enabled enabled" this takes "cron.service", which is kept as "cron".
    std::string_view unit = line.substr(0, line.find_first_of(" \t"));
    if (!unit.ends_with(kUnitSuffix)) continue;
    unit.remove_suffix(kUnitSuffix.size());
    names.emplace_back(unit);
  }
  return names;
}

std::vector<std::string> init_scripts() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/etc/init.d", ec)) {
    const std::string name = entry.path().filename().string();
    if (is_init_script_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool systemd_booted() {
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

std::vector<std::string> list_host_services() {
  if (!systemd_booted()) return init_scripts();
  auto out = run_command(
      query({"systemctl", "list-unit-files", "--type=service", "--no-legend", "--no-pager", "--plain"},
            "List system services"));
  // The caller cannot tell a failed listing from a host without services: both are empty.
  if (!out || !out->success()) return {};
  return service_units(out->stdout_text);
}

ServiceState query_host_service(const std::string& name) {
  if (systemd_booted()) {
    auto out = run_command(query({"systemctl", "is-active", "--", name + std::string(kUnitSuffix)}, "Query service " + name));
    // Only a command that could not be run ends here. A non-zero exit is no failure, since
    // is-active gives one for a stopped unit and still prints its state.
    if (!out) return ServiceState::Unknown;
    std::string state = out->stdout_text;
    while (!state.empty() && std::isspace(static_cast<unsigned char>(state.back()))) state.pop_back();
    if (state == "active" || state == "reloading") return ServiceState::Running;
    if (state == "activating") return ServiceState::StartPending;
    if (state == "deactivating") return ServiceState::StopPending;
    if (state == "inactive" || state == "failed") return ServiceState::Stopped;
    return ServiceState::Unknown;
  }
  auto out = run_command(query({"service", name, "status"}, "Query service " + name));
  // A run that timed out or died by a signal has no exit code of its own, so it is ruled out
  // before 0 can be read as running.
  if (!out || out->timed_out || out->signal != 0) return ServiceState::Unknown;
  // The init-script convention: 0 running, 3 not running.
  if (out->exit_code == 0) return ServiceState::Running;
  if (out->exit_code == 3) return ServiceState::Stopped;
  return ServiceState::Unknown;
}

Command host_service_command(const std::string& name, std::string_view action) {
  Command c;
  if (systemd_booted()) {
    // The "--" keeps a name that starts with a dash from being read as an option.
    c.argv = {"systemctl", std::string(action), "--", name + std::string(kUnitSuffix)};
  } else {
    c.argv = {"service", name, std::string(action)};
  }
  c.description = std::string(action) + " service " + name;
  c.timeout = kControlTimeout;
  c.env = {{"SYSTEMD_PAGER", ""}, {"SYSTEMD_COLORS", "0"}};
  return c;
}

}  // namespace zentrix::os
