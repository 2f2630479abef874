#include "messaging/base_dir_file.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "config/store.h"
#include "os/file.h"

namespace zentrix::messaging {

namespace {

// Files the program itself keeps in the base directory. A file from the cloud replacing
// one of them would swap the credentials, the emergency stop script, the program the boot
// task starts or the records the program trusts (which binary logs count as shipped).
// A new file of the program's own in the base directory belongs on this list.
constexpr std::array<std::string_view, 16> kOwnFiles = {
    "zentrix.toml",        "gcs-credentials.json",  "emergency-stop.sh",   "emergency-stop.bat",
    "update_history.toml", "stopped-services.json", "shell_audit.toml",    "audit.log",
    "audit.cloud-offset",  "backups.toml",          "daemon.log",          "jre-manifest.json",
    "boot-task.json",      "binlog-lan-state.json", "cloud-commands.json", "compose-up.log",
};

bool is_own_file(std::string_view name) {
  constexpr std::string_view kLockSuffix = ".lock";
  if (name.ends_with(kLockSuffix)) name.remove_suffix(kLockSuffix.size());
  return std::find(kOwnFiles.begin(), kOwnFiles.end(), name) != kOwnFiles.end();
}

}  // namespace

std::string last_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  return std::string(name);
}

Result<std::string> copy_file_to_base_dir(std::string_view file_path) {
  const std::string name = last_component(file_path);
  if (name.empty()) return fail(AppError::validation("Invalid file path"));
  if (is_own_file(name)) {
    return fail(AppError::validation(fmt::format("File name '{}' belongs to the program and cannot be replaced", name)));
  }
  auto data = os::read_regular_file(std::filesystem::path(file_path), kMaxCopiedFileSize);
  if (!data) return fail(data.error());
  const auto destination = config::base_dir() / name;
  if (auto st = os::write_file_atomic(destination, *data); !st) return fail(st.error());
  return "File copied to " + destination.string();
}

}  // namespace zentrix::messaging
