#pragma once

// What a compose deployment that already runs on this server knows about itself: the
// hospital's identity and the services' database account, as compose gives them to the
// services (the compose files it merges, each service's env_file: and environment:), and
// how its containers are networked. Only reads. Where compose's answer depends on a form
// this program does not follow (extends:, include:, a file that does not read), or on a
// file another user can change (os::check_trusted_path, the rule compose is run by), the
// value is not taken and the result says why: never a value compose would not give.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A key whose value compose gives could not be decided, and why.
struct UndecidedKey {
  std::string key;
  std::string why;
  friend bool operator==(const UndecidedKey&, const UndecidedKey&) = default;
};

struct EnvDetectionResult {
  // The `env` folder beside the compose file; none when there is no such folder.
  std::optional<std::string> env_dir;
  std::optional<HospitalInfo> hospital_info;
  std::optional<DatabaseCredentials> database;
  NetworkMode network_mode = NetworkMode::Unknown;
  std::string platform;
  // The known env files present in `env_dir`, or (without that folder) the single
  // kInlineEnvironment entry when a value was taken, or nothing.
  std::vector<std::string> env_files_found;
  // Keys whose value names a variable that is not set (or does not read as compose reads
  // it): not taken, in the files' order.
  std::vector<std::string> left_out;
  // Keys the services give different values: not taken.
  std::vector<DifferingKey> differing;
  // Why the compose folder's .env does not read as compose reads it; none when it reads or is absent.
  std::optional<std::string> env_file_problem;
  // The compose files read, in the order compose merges them.
  std::vector<std::string> compose_files;
  // Keys not taken because their value could not be decided, with why.
  std::vector<UndecidedKey> undecided;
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
// The files compose merges for the deployment at `compose`, in its order, run in its
// folder: those COMPOSE_FILE names (split at COMPOSE_PATH_SEPARATOR), else the file and
// the override file beside it (compose.override.yml, ..., docker-compose.override.yaml)
// when the file has one of compose's usual names. `variables`: this process's environment
// over the folder's .env.
struct ComposeFiles {
  std::vector<std::filesystem::path> files;
  std::optional<std::string> problem;  // why the files cannot be told
};
[[nodiscard]] ComposeFiles compose_files(const std::filesystem::path& compose, const EnvMap& variables);

// The environment compose gives the services of the project made of `files` (path, text;
// merged in order), each service's env_file: entries read in order (relative paths from
// `project_dir`; a `required: false` one that is missing passed over), its environment:
// over them, and each value's placeholders resolved from `variables` (a variable `unknown`
// names resolves nothing). Of the services that have a key, those compose starts by
// default decide (a service with "profiles:" only when none of those has it): a key they
// do not all resolve is left out, one they give different values is named in `differing`,
// one a service this program cannot follow may hold is named in `undecided`; none of
// these is taken.
struct ServicesEnvironment {
  EnvMap values;
  std::vector<std::string> left_out;  // in the files' order
  std::vector<DifferingKey> differing;
  std::vector<UndecidedKey> undecided;
};
[[nodiscard]] ServicesEnvironment compose_environment(
    const std::vector<std::pair<std::filesystem::path, std::string>>& files, const std::filesystem::path& project_dir,
    const EnvMap& variables, const std::function<bool(std::string_view)>& unknown = {});

using config::interpolate_compose_value;

[[nodiscard]] nlohmann::ordered_json env_detection_result_to_json(const EnvDetectionResult& result);

}  // namespace zentrix::detection
