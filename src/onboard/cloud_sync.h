#pragma once

// `sync`: this server's six shared properties side by side with the hospital's cloud
// record, each difference settled by the operator (server value to the cloud, cloud value
// to the site's general.env and zentrix.toml, or skip). Also the env-file reading and
// line rewriting that the connect flow shares.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "existing_site/site_scan.h"
#include "firestore/value.h"

namespace zentrix::onboard {

struct SyncProperty {
  std::string_view label;
  std::string_view cloud_field;
  std::string_view env_key;     // empty: not in general.env
  std::string_view config_key;  // empty: not written to zentrix.toml
};

// In the order of comparison, display and prompting.
inline constexpr std::array<SyncProperty, 6> kSyncProperties{{
    {"Server IP", "serverIp", "zelv.server.ip", "server_ip"},
    {"Data folder", "dataLocation", "", "zelv_data_path"},
    {"Deployment", "deployment_mode", "", ""},
    {"Hospital name", "name", "zelv.hospital.name.en", ""},
    {"Registration no.", "registrationNo", "zelv.hospital.reg.no", ""},
    {"Logo URL", "logoUrl", "hospital.logo.url", ""},
}};

struct PropertyComparison {
  SyncProperty property;
  std::string server_value;  // "" when absent
  std::string cloud_value;   // "" when absent or not a string
};

// The server's side of the deployment row is the configured mode.
[[nodiscard]] std::vector<PropertyComparison> compare_sync_properties(const existing_site::ExistingSite& site,
                                                                      config::DeploymentMode mode,
                                                                      const firestore::FirestoreDocument& document);

// The value of `key` in force, the env file read as compose reads it (the detection's
// reader: the last statement of a key wins, quotes and placeholders as compose takes
// them); none when the file cannot be read or compose would refuse it, the key is absent
// or does not resolve, or the value is empty or still holds an unfilled "{{" placeholder.
[[nodiscard]] std::optional<std::string> read_env_value(const std::filesystem::path& env_file, std::string_view key);

struct EnvLinePlan {
  std::optional<std::string> current_line;  // the line in force, as written in the file
  std::vector<std::string> earlier_lines;   // the key's other lines, overridden; the change drops them
  std::string new_line;
  // Why the key cannot be changed by rewriting its lines (the file does not read as compose
  // reads it, a statement of the key spans lines or shares one); none when it can.
  std::optional<std::string> problem;
};
// An unreadable file counts as empty. The new value is written so that compose reads it
// back as given (config::env_value_text), in double quotes when the line in force has them
// and the value reads back the same so.
[[nodiscard]] EnvLinePlan plan_env_line_change(const std::filesystem::path& env_file, std::string_view key,
                                               std::string_view new_value);
// The same on a text already read.
[[nodiscard]] EnvLinePlan plan_env_text_change(std::string_view text, std::string_view key, std::string_view new_value);

// The file's text with the line in force of `key` replaced by `new_line` and the key's
// earlier lines dropped (or `new_line` appended); lines end in a line feed only, and the
// text ends with one when it did or was empty. Only for a plan without a problem.
[[nodiscard]] std::string replace_env_line(std::string_view text, std::string_view key, std::string_view new_line);

struct EnvFileChange {
  std::string old_value;           // "" when the key was not in the file
  std::filesystem::path backup;    // the copy made before the rewrite
};
// Copies the env file into {base}/audit (a folder and copies only the owner can read)
// and rewrites it so that the value in force is `new_value` and no other line sets the
// key; a change compose would not read back as `new_value` is refused before anything is
// touched. It rewrites it in place of the old one atomically, owner-only (an env file may hold a
// password) whatever mode it had. A value that
// holds a line break or NUL is refused before anything is touched, since it would add
// lines of its own to the file. The error is the text shown to the operator.
[[nodiscard]] std::expected<EnvFileChange, std::string> change_env_value(const std::filesystem::path& env_file,
                                                                         std::string_view key,
                                                                         std::string_view new_value);

// "{time}-{name}", else "{time}-{n}-{name}" for n = 2, 3, … : the first name not taken in `dir`.
[[nodiscard]] std::filesystem::path free_backup_path(const std::filesystem::path& dir, std::string_view time_text,
                                                     std::string_view file_name);

// One audit line per change, target zentrix.toml.
void audit_config_changes(std::string_view source, const std::vector<existing_site::ConfigChange>& changes);

// The whole interactive flow; the process's exit code (1 after any failure).
[[nodiscard]] int run_sync();

}  // namespace zentrix::onboard
