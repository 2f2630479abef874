#pragma once

// The values the program stores in zentrix.toml. Every writer of the file (the API, the
// page, the settings pull, detection, sync, setup, the wizard) goes through
// check_changed_settings when it saves (write_config and update_config run it); the
// writers that take single values from outside (the cloud record, env files) ask
// setting_problem first so that one refused value does not stop the others.
//
// Paths: the daemon runs as root and writes, deletes and serves files under the folders
// these settings name, so every path setting is absolute, in normal form (no "..", ".",
// "//"), not the root folder and never in one of the system's own folders
// (os::system_folders), as written and as its links resolve; a compose file at a place the
// detection searches may lie in root's home. Every path setting is held to the trust rule,
// named beside it in the one table of settings (a path setting cannot be listed without
// one): its folder passes os::check_trusted_path, so nobody else may change it or plant a
// link in it, and a folder others may write in (/tmp) is never one; the credentials file
// is no link and root's; the compose file's env and fragments folders pass too; a mounted
// LAN share may belong to anyone but lies in a folder of root's. A folder whose files are
// served (native_logs_dir, docker_log_dirs, zelv_data_path, the compose file's folder as a
// log source) is not one of os::shared_folders and does not lie above the base folder,
// where the installation keeps its secrets; below a shared folder it is the program's own
// (named zelv...) or on a disk or site of the hospital's (os::data_places). The compose file is named as compose names one and does not lie in a shared
// folder itself. Texts hold no control character.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::config {

// The names a compose file goes by; docker_compose_path names one of them.
inline constexpr std::array<std::string_view, 4> kComposeFileNames{"docker-compose.yml", "docker-compose.yaml",
                                                                   "compose.yml", "compose.yaml"};
// The kinds of backup the scheduler runs.
inline constexpr std::array<std::string_view, 2> kBackupTypeWords{"full", "partial"};

// Letters, digits, '_' and '-': what the cloud paths and host names built from the hospital
// code may hold. The empty text (no hospital yet) passes.
[[nodiscard]] bool is_hospital_code_text(std::string_view code);

// Why `value` cannot be stored as the setting `key`, or none. The reason goes after the
// key's name ("is not an IP address") and never repeats the value, which may be a
// password. `key` is the dotted name of the file and the JSON form: "server_ip",
// "daemon.backup_schedule.backup_type", "lan.path", "docker_log_dirs",
// "performance.services.extra_flags", ...
[[nodiscard]] std::optional<std::string> setting_problem(std::string_view key, std::string_view value);

// The settings that name a path, in the order of the settings table; each is held to its
// trust check there.
[[nodiscard]] std::vector<std::string_view> path_setting_keys();

// Validation ("`key` reason") for each setting that `after` holds otherwise than `before`,
// the first found; and a daemon that had an API key must keep one. A value that both hold
// is not looked at: a hand-edited file does not block a change of another setting.
[[nodiscard]] Status check_changed_settings(const ZentrixConfig& before, const ZentrixConfig& after);

// Why a path cannot be the data folder, or none ("it is not an absolute path"). The folder
// becomes the file server's root and the source of the services' bind mounts.
[[nodiscard]] std::optional<std::string> data_folder_problem(std::string_view path);

// Why a folder may not be one whose log files are served, or none: the path rules above,
// not a shared folder, below one only the program's own (below the base folder, or in a
// folder named zelv... or zentrix...), and not above the base folder. Also asked when the folders are used,
// since a link may have changed since the save.
[[nodiscard]] std::optional<std::string> log_folder_problem(const std::filesystem::path& folder);

// setting_problem asked again where the setting is used (a folder may have changed hands
// or become a link since the save), and `used`, when given (a file in that folder that is
// run or written, its links followed), passes os::check_trusted_path: PermissionDenied
// "`key` reason".
[[nodiscard]] Status check_setting_in_use(std::string_view key, std::string_view value,
                                          const std::filesystem::path& used = {});

// The folder a folder setting names, opened as check_setting_in_use takes it now (with
// `create`, missing folders are made): what the program reads and writes there goes
// through the opened folder, never through a link.
[[nodiscard]] Result<os::OpenFolder> open_setting_folder(std::string_view key, std::string_view value, bool create);

}  // namespace zentrix::config
