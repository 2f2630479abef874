#pragma once

// The PID files of the service processes this program starts: "<service>.pid" in the
// configured logs folder, one decimal process id. The services write and read them, the
// process explorer labels processes by them and the emergency stop script kills by them,
// all through this unit.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "os/process.h"

namespace zentrix::process {

inline constexpr std::string_view kPidFileExtension = ".pid";

// The folder of the services' PID files.
[[nodiscard]] std::filesystem::path pid_dir(const config::ZentrixConfig& config);
[[nodiscard]] std::filesystem::path pid_file_path(const config::ZentrixConfig& config, std::string_view service);

// One decimal process id, white space around it allowed. None when the file is missing or
// holds anything else. Also reads PID files that other programs write (nginx's).
[[nodiscard]] std::optional<os::Pid> read_pid_file(const std::filesystem::path& path);
[[nodiscard]] std::optional<os::Pid> read_pid_file(const config::ZentrixConfig& config, std::string_view service);

[[nodiscard]] Status write_pid_file(const config::ZentrixConfig& config, std::string_view service, os::Pid pid);
void remove_pid_file(const config::ZentrixConfig& config, std::string_view service);

// The service of every PID file in the folder, by the pid it holds; when two files hold
// the same pid the last by name wins.
[[nodiscard]] std::map<os::Pid, std::string> pid_file_services(const config::ZentrixConfig& config);

// The process a PID file names, only while it runs and `is_expected` confirms that it is
// the process the file was written for. A file naming a dead or foreign process is stale:
// after a reboot or a reused number it must neither block a start nor make a stop kill
// someone else's process.
[[nodiscard]] std::optional<os::Pid> verified_pid(const std::filesystem::path& path,
                                                  const std::function<bool(os::Pid)>& is_expected);

}  // namespace zentrix::process
