#pragma once

// What a compose deployment that already runs on this server knows about itself: the
// hospital's identity and the services' database account, from the env files beside
// its docker-compose.yml (or the compose file's own `environment:` blocks), and how its
// containers are networked. Only reads; the files are read line by line, not as YAML,
// so that hand-edited and old compose files still give what they hold.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/dotenv.h"
#include "error/app_error.h"

namespace zentrix::detection {

// Key → value; a later line with the same key replaces the earlier value.
using EnvMap = std::map<std::string, std::string>;

enum class NetworkMode { Host, Bridge, Unknown };
[[nodiscard]] std::string_view network_mode_text(NetworkMode mode);  // "host" | "bridge" | "unknown"

// The hospital's identity as the deployment's general.env holds it ("" for a missing key).
// Not the cloud record's hospital information.
struct HospitalInfo {
  std::string code;
  std::string name;
  std::string server_ip;
  std::string address;
  std::string logo_url;
  std::string registration_number;
  friend bool operator==(const HospitalInfo&, const HospitalInfo&) = default;
};

// The services' database account as database.env holds it.
struct DatabaseCredentials {
  std::string username;
  std::string password;
  std::string host = "localhost";
  std::uint16_t port = 3306;
  std::uint32_t pool_size = 5;
  friend bool operator==(const DatabaseCredentials&, const DatabaseCredentials&) = default;
};

// A key the services' `environment:` blocks give different values, and those services.
struct DifferingKey {
  std::string key;
  std::vector<std::string> services;
  friend bool operator==(const DifferingKey&, const DifferingKey&) = default;
};

struct EnvDetectionResult {
  // The `env` folder beside the compose file; none when there is no such folder.
  std::optional<std::string> env_dir;
  std::optional<HospitalInfo> hospital_info;
  std::optional<DatabaseCredentials> database;
  NetworkMode network_mode = NetworkMode::Unknown;
  std::string platform;
  // The known env files present, or the single kInlineEnvironment entry, or nothing.
  std::vector<std::string> env_files_found;
  // Inline keys whose value names a variable that is not set (or does not read as compose
  // reads it): not taken, in the file's order.
  std::vector<std::string> left_out;
  // Inline keys the services give different values: not taken.
  std::vector<DifferingKey> differing;
  // Why the compose folder's .env does not read as compose reads it; none when it reads or is absent.
  std::optional<std::string> env_file_problem;
};

// The env files a deployment may have, in the order they are reported.
inline constexpr std::array<std::string_view, 6> kKnownEnvFiles = {
    "general.env", "database.env", "orv.env", "mail.env", "pacs.env", "database-tarvik.env"};
inline constexpr std::string_view kInlineEnvironment = "(inline in docker-compose.yml)";
inline constexpr std::uint32_t kDefaultPoolSize = 5;

// Fails only when nothing exists at `compose_path` (NotFound "Compose file not found: {path}").
// Anything that cannot be read narrows the result instead.
[[nodiscard]] Result<EnvDetectionResult> detect_compose_environment(const std::string& compose_path);

// One env file read as compose reads it (config::read_dotenv, this process's environment
// outside it); a value that does not resolve is not in it. Io when the path is not a
// readable regular file of UTF-8 text, or compose would refuse the file.
[[nodiscard]] Result<EnvMap> parse_env_file(const std::filesystem::path& path);

// A regular file's contents when they are UTF-8 text; Io otherwise (a FIFO, a device or a
// folder at the path included, so that a scan never waits on one).
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

[[nodiscard]] HospitalInfo hospital_info_from_env(const EnvMap& env);
[[nodiscard]] DatabaseCredentials database_credentials_from_env(const EnvMap& env);

// The rules over the compose file's text, exposed for tests and the fuzz target.
[[nodiscard]] NetworkMode compose_network_mode(std::string_view compose_text);
// The KEY=VALUE entries of every `environment:` block (list form); mapping entries
// (KEY: value) hold no "=" and are not read. A comment after an entry (a "#" after
// whitespace, outside quotes) is not part of it. Values are taken as written.
[[nodiscard]] EnvMap compose_inline_environment(std::string_view compose_text);

// The entries the services would be given, with each value's placeholders resolved from
// `variables` as compose resolves them (a variable `unknown` names resolves nothing). Of
// the services that have a key, those compose starts by default decide (a service with
// "profiles:" only when none of those has it): a key they do not all resolve is left out,
// one they give different values is named in `differing`; neither is taken.
struct InlineEnvironment {
  EnvMap values;
  std::vector<std::string> left_out;  // in the file's order
  std::vector<DifferingKey> differing;
};
[[nodiscard]] InlineEnvironment compose_inline_environment(std::string_view compose_text, const EnvMap& variables,
                                                           const std::function<bool(std::string_view)>& unknown = {});

using config::interpolate_compose_value;

[[nodiscard]] nlohmann::ordered_json env_detection_result_to_json(const EnvDetectionResult& result);

}  // namespace zentrix::detection
