#include "process/pid_file.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "config/store.h"
#include "os/file.h"

namespace zentrix::process {

namespace fs = std::filesystem;

fs::path pid_dir(const config::ZentrixConfig& config) { return config::resolve_logs_dir(config); }

fs::path pid_file_path(const config::ZentrixConfig& config, std::string_view service) {
  return pid_dir(config) / (std::string(service) + std::string(kPidFileExtension));
}

std::optional<os::Pid> read_pid_file(const fs::path& path) {
  auto text = os::read_file(path);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  const auto first = digits.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  digits = digits.substr(first, digits.find_last_not_of(" \t\r\n") - first + 1);
  os::Pid pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

std::optional<os::Pid> read_pid_file(const config::ZentrixConfig& config, std::string_view service) {
  return read_pid_file(pid_file_path(config, service));
}

Status write_pid_file(const config::ZentrixConfig& config, std::string_view service, os::Pid pid) {
  return os::write_file_atomic(pid_file_path(config, service), std::to_string(pid), 0644);
}

void remove_pid_file(const config::ZentrixConfig& config, std::string_view service) {
  std::error_code ec;
  fs::remove(pid_file_path(config, service), ec);
}

std::map<os::Pid, std::string> pid_file_services(const config::ZentrixConfig& config) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(pid_dir(config), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kPidFileExtension) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::map<os::Pid, std::string> services;
  for (const auto& file : files) {
    if (auto pid = read_pid_file(file)) services[*pid] = file.stem().string();
  }
  return services;
}

std::optional<os::Pid> verified_pid(const fs::path& path, const std::function<bool(os::Pid)>& is_expected) {
  const auto pid = read_pid_file(path);
  if (!pid || !os::pid_alive(*pid) || !is_expected(*pid)) return std::nullopt;
  return pid;
}

}  // namespace zentrix::process
