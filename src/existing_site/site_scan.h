#pragma once

// The inventory of a compose deployment that already runs on this server, taken from its
// docker-compose.yml before the manager is attached to it: its env files, the host folders
// its volumes use for data and logs, and the services' database account. Also the rule by
// which an accepted value goes into the configuration with a record of the change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::existing_site {

// Held in memory only; it carries the database password and is never written out.
struct ExistingSite {
  std::string compose_path;
  // Regular files of the `env` folder beside the compose file, sorted.
  std::vector<std::filesystem::path> env_files;
  // Volume host paths that mention "log" (any case) and that the settings take as
  // docker_log_dirs, sorted, without duplicates.
  std::vector<std::string> log_folders;
  std::optional<std::filesystem::path> general_env;
  std::optional<std::string> data_folder;
  std::optional<std::string> db_username;
  std::optional<std::string> db_password;
};

// Never fails: whatever cannot be read leaves its field empty.
[[nodiscard]] ExistingSite read_existing_site(const std::string& compose_path);

// The host side of each bind mount, in file order: short entries "- HOST:CONTAINER[:mode]"
// and long-form "source: HOST" lines with an absolute or drive-letter host path; trailing
// slashes and backslashes removed.
[[nodiscard]] std::vector<std::string> volume_host_paths(std::string_view compose_text);

// The first host path with a component named "data" (any case), cut after it, with "/"
// separators: C:\Site\data\uploads gives C:/Site/data.
[[nodiscard]] std::optional<std::string> data_folder_of(const std::vector<std::string>& host_paths);

// One accepted change of a zentrix.toml value.
struct ConfigChange {
  std::string key;
  std::string old_value;  // "" when it was unset
  std::string new_value;
  friend bool operator==(const ConfigChange&, const ConfigChange&) = default;
};

// Sets `current` to `new_value` and records the change, unless the new value is empty or
// the same.
void update_config_field(std::vector<ConfigChange>& changes, std::string_view key, std::string& current,
                         const std::string& new_value);
// Sets the optional zelv_data_path the same way; an empty result stays unset, and a path
// config::data_folder_problem refuses changes nothing.
void update_data_path_field(std::vector<ConfigChange>& changes, std::optional<std::string>& zelv_data_path,
                            const std::string& new_value);

}  // namespace zentrix::existing_site
