#pragma once

// The templates of the docker-mode deployment. The compose file and the env files are
// not shipped with the program: they come as templates from the release bucket, the
// compose file is assembled from a core fragment and one fragment per enabled module,
// and the placeholders ("{{HOSPITAL_CODE}}", ...) are filled with the hospital's values.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "base/record_reader_fwd.h"
#include "catalog/services.h"
#include "cloud/storage_client.h"
#include "config/config.h"
#include "os/file.h"
#include "error/app_error.h"
#include "firestore/hospital.h"

namespace zentrix::compose_template {

struct TemplateVariables {
  std::string hospital_code;
  std::string hospital_name;
  std::string hospital_line2;
  std::string hospital_line3;
  std::string hospital_reg_no;
  std::string hospital_logo_url;
  std::string barcode_prefix_inventory;
  std::string barcode_prefix_ppin;
  std::string barcode_prefix_pathology;
  std::string employee_prefix;
  std::string barcode_prefix_sale;
  std::string barcode_prefix_return;
  std::string server_ip;
  std::string mysql_password;
  std::string mysql_user;  // the only optional field: empty when absent
  std::string auth_tag;
  std::string pelvan_tag;
  std::string orv_tag;
  std::string pacs_tag;
  std::string jomble_tag;
  std::string comm_tag;
  std::string realtime_tag;
  std::string tarvik_tag;
  std::string bridge_tag;
  std::string integration_tag;
  std::string ostrel_tag;
  friend bool operator==(const TemplateVariables&, const TemplateVariables&) = default;
};

// One row per field, in field order: its JSON key, its placeholder and its member.
struct VariableRow {
  std::string_view key;
  std::string_view placeholder;
  std::string TemplateVariables::*field;
};
extern const std::array<VariableRow, 26> kVariableRows;
// The field whose JSON key is `key`; null for none.
[[nodiscard]] std::string* template_variable(TemplateVariables& vars, std::string_view key);

inline constexpr std::string_view kDaemonPortPlaceholder = "{{DAEMON_PORT}}";
inline constexpr std::string_view kDaemonApiKeyPlaceholder = "{{DAEMON_API_KEY}}";

// The record from a JSON object or an array of 26 texts. `mysql_user` may be left out (it
// is then the empty text); any other field missing or a key given twice is refused; keys
// that are not fields are skipped. The text form sees keys given twice, which a parsed
// value has already lost.
[[nodiscard]] base::ReadResult<TemplateVariables> template_variables_from_json(const base::Json& value);
[[nodiscard]] base::ReadResult<TemplateVariables> template_variables_from_text(std::string_view text);
[[nodiscard]] base::Json template_variables_to_json(const TemplateVariables& vars);

// Where the filled text goes. Compose interpolates "$" everywhere, even inside quotes,
// so a value bound for compose text has each "$" doubled, and is escaped for the YAML
// scalar it is written into (double- or single-quoted; a plain scalar that cannot hold
// it becomes a double-quoted one). Env files take values as they stand.
enum class Target { Compose, Env };

// Fills the 26 placeholders (an empty value removes its placeholder) in one pass over
// the template: a value is never searched again, so a hospital name holding
// "{{MYSQL_PASSWORD}}" stays that text instead of becoming the password. Other text in
// braces stays as it is.
[[nodiscard]] std::string substitute_template_variables(std::string_view text, const TemplateVariables& vars,
                                                        Target target);
// The same for an env file, where every other placeholder ("{{NAME}}": letters, digits and
// '_' within one line) is blanked in that same pass, its name noted in `blanked` in order:
// a value is written as it stands, whatever braces it holds, and no line is lost.
[[nodiscard]] std::string fill_env_template(std::string_view text, const TemplateVariables& vars,
                                            std::vector<std::string>& blanked);
// Fills "{{DAEMON_PORT}}" and "{{DAEMON_API_KEY}}" (the defaults when `daemon` is none).
[[nodiscard]] std::string substitute_daemon_variables(std::string_view text,
                                                      const std::optional<config::DaemonConfig>& daemon,
                                                      Target target);
// Both at once, in one pass, so that no inserted value is read as a placeholder.
[[nodiscard]] std::string substitute_all_variables(std::string_view text, const TemplateVariables& vars,
                                                   const std::optional<config::DaemonConfig>& daemon, Target target);

// A line break or other control character in a value would end the line it is written
// on and start a setting of its own in the file: Validation naming the field.
[[nodiscard]] Status check_template_values(const TemplateVariables& vars,
                                           const std::optional<config::DaemonConfig>& daemon);
[[nodiscard]] bool has_control_character(std::string_view value);

// Validation "docker-compose.yml would not read back: {problem} at line {n}" when the
// text is not YAML.
[[nodiscard]] Status check_compose_text(std::string_view text);

// The compose fragments, in the order of download and assembly: the core fragment, which
// belongs to no module, then the catalogue's fragments in the hospital record's module order.
struct FragmentRow {
  std::string_view file;
  std::string_view module;  // the flag of the hospital record that adds it; empty for the core
};
inline constexpr auto kFragmentRows = [] {
  std::array<FragmentRow, 1 + catalog::count_if([](const catalog::Service& s) { return !s.compose_fragment.empty(); })>
      rows{};
  rows[0] = {"core.yml", {}};
  std::size_t n = 1;
  for (const auto i : catalog::kModuleOrder) {
    const auto& s = catalog::kServices[i];
    if (!s.compose_fragment.empty()) rows[n++] = {s.compose_fragment, s.cloud_module};
  }
  return rows;
}();

inline constexpr std::array<std::string_view, 7> kEnvTemplateNames = {
    "general.env", "database.env", "database-tarvik.env", "orv.env", "mail.env", "pacs.env", "realtime.env"};
// Validation "Unknown env file: '{}'. Valid files: {}" for a name outside the list.
[[nodiscard]] Status check_env_file_name(std::string_view name);

inline constexpr std::string_view kCoreFragmentMissing = "core.yml fragment not found. Download fragments first.";

// $HOME/zelv/docker, or the relative zelv/docker without a home folder.
[[nodiscard]] std::filesystem::path default_docker_dir();
// The configured docker_compose_path, or docker-compose.yml in default_docker_dir() when
// it is empty. The second form loads the configuration (its defaults when that fails).
[[nodiscard]] std::filesystem::path compose_file_path(const config::ZentrixConfig& config);
[[nodiscard]] std::filesystem::path compose_file_path();
// `env` and `fragments` beside the compose file.
[[nodiscard]] std::filesystem::path compose_env_dir(const config::ZentrixConfig& config);
[[nodiscard]] std::filesystem::path compose_env_dir();
[[nodiscard]] std::filesystem::path compose_fragments_dir(const config::ZentrixConfig& config);
[[nodiscard]] std::filesystem::path compose_fragments_dir();
// One of those folders, opened (made when missing) for writing as root: checked now by
// os::check_trusted_path, since a folder on the way may have changed hands or become a
// link since the compose path was saved; files go in relative to the opened folder.
// PermissionDenied "`docker_compose_path` lies where another user can change it: ...".
[[nodiscard]] Result<os::OpenFolder> open_compose_side_folder(const std::filesystem::path& dir);

inline constexpr std::string_view kComposeFileMissing = "Docker compose file not found. Download the template first.";
// The compose file's text: NotFound (kComposeFileMissing) when nothing is there, Io when
// it is not a regular file (a FIFO left there must not hang the read) or not UTF-8.
[[nodiscard]] Result<std::string> read_compose_file(const config::ZentrixConfig& config);
// Replaces the compose file with `text` as it stands (nothing filled, no YAML check; only
// the services' token route and key are those of the daemon that runs, as
// align_token_route writes them) and returns its path; its folder is created when missing. Written under the lock the image
// update takes on the file, so that neither loses the other's change. The file ends
// owner-only whatever mode it had, as a filled file holds the database password and the
// daemon's key.
[[nodiscard]] Result<std::filesystem::path> save_compose_file(const config::ZentrixConfig& config,
                                                              std::string_view text);

// `value` as one double-quoted YAML scalar of compose text: "\" and '"' escaped, each "$"
// doubled so that compose reads it as it stands.
[[nodiscard]] std::string compose_quote(std::string_view value);

// The compose text with each service's token route and its key (ZELV_TOKEN_ENDPOINT and
// ZELV_TOKEN_KEY, as "NAME: value" or as a list item "- NAME=value", quoted or not) set to
// the route and key of `daemon`; none when every such line already says so. Only those
// lines are written again, every other byte stays.
[[nodiscard]] std::optional<std::string> align_token_route(std::string_view text, const config::DaemonConfig& daemon);

// Brings the compose file's token route and key in line with the daemon that runs
// (config::daemon_in_use), under the same lock, owner-only, every other byte kept: whether
// it was written. NotFound when there is no compose file.
[[nodiscard]] Result<bool> align_compose_file(const config::ZentrixConfig& config);

// Before a setup step replaces a compose or env file: a copy of the file there now beside
// it as "<name>.bak-<UTC time>" ("-2", "-3", ... added when that name is taken), flushed
// to the disk, owner-only (it holds what the file holds). Its path; none when there is no
// file to keep.
[[nodiscard]] Result<std::optional<std::filesystem::path>> keep_previous_file(const std::filesystem::path& path);

// The core fragment, "\nservices:\n", then the fragment of each enabled module (a missing
// one is skipped with a warning), each ending in one newline. Writes nothing.
[[nodiscard]] Result<std::string> assemble_compose_file(const firestore::ServiceModules& modules);

[[nodiscard]] Result<cloud::StorageClient> template_storage_client(const std::string& credentials_path);
[[nodiscard]] Result<std::string> download_bytes_from_bucket(const cloud::StorageClient& client,
                                                             std::string_view bucket, std::string_view object);
[[nodiscard]] Status upload_bytes_to_bucket(const cloud::StorageClient& client, std::string_view bucket,
                                            std::string_view object, std::string bytes);

struct FragmentDownloadResult {
  std::vector<std::string> downloaded;
  std::vector<std::string> skipped;
  std::string fragments_dir;
  friend bool operator==(const FragmentDownloadResult&, const FragmentDownloadResult&) = default;
};

struct EnvDownloadResult {
  std::vector<std::string> files_downloaded;
  std::vector<std::string> files_skipped;
  std::string env_dir;
  friend bool operator==(const EnvDownloadResult&, const EnvDownloadResult&) = default;
};

// Fetch the templates that are not there yet; a local file, edited or not, is never
// replaced. An object the bucket cannot give is listed as skipped.
[[nodiscard]] Result<FragmentDownloadResult> download_compose_template();
[[nodiscard]] Result<EnvDownloadResult> download_env_templates();

[[nodiscard]] base::Json fragment_download_result_to_json(const FragmentDownloadResult& result);
[[nodiscard]] base::Json env_download_result_to_json(const EnvDownloadResult& result);

}  // namespace zentrix::compose_template
