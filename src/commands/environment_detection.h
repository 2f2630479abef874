#pragma once

// The setup screens' look at what is already on the server before anything is generated:
// the existing deployment (containers, compose file, databases), the environment of an
// existing compose deployment, and copying its identity and database account into
// zentrix.toml where the configuration has none yet.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "detection/compose_environment.h"
#include "services/detection.h"

namespace zentrix::commands {

inline constexpr std::string_view kNoComposePathForDetection =
    "No docker-compose.yml path configured. Set it in Settings.";
inline constexpr std::string_view kNoComposePathForApply = "No docker-compose.yml path configured.";

// A detected value that differs from the configured one and was left alone. For
// mysql_password both sides are placeholders, never the passwords.
struct ConfigMismatch {
  std::string field;
  std::string config_value;
  std::string detected_value;
  friend bool operator==(const ConfigMismatch&, const ConfigMismatch&) = default;
};

struct ApplyResult {
  std::vector<std::string> applied;  // zentrix.toml keys filled, in rule order
  std::vector<ConfigMismatch> mismatches;
  // Keys whose detected value the settings check refuses (config::setting_problem): left
  // as configured, logged and named, the value never shown.
  std::vector<std::string> refused;
  // The compose file's inline keys not taken because a variable they name is not set.
  std::vector<std::string> left_out;
  // The compose file's inline keys not taken because its services give them different values.
  std::vector<detection::DifferingKey> differing;
  // The keys whose value compose gives could not be decided, with why.
  std::vector<detection::UndecidedKey> undecided;
  // Where the database login in the settings now comes from, user and password always
  // together: kLoginFromCompose, kLoginFromSettings, kLoginSame, or "" when the compose
  // files give no login. `login_note` says why, for the operator; never a password.
  std::string login;
  std::string login_note;
  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

inline constexpr std::string_view kLoginFromCompose = "compose";
inline constexpr std::string_view kLoginFromSettings = "settings";
inline constexpr std::string_view kLoginSame = "same";

// Whether `user` with `password` logs in to the database server on this machine at `port`.
using LoginTrial = std::function<bool(const std::string& user, const std::string& password, std::uint16_t port)>;
// The setup wizard's try: the mysql client on 127.0.0.1.
[[nodiscard]] LoginTrial server_login_trial();

// The error is the Display text of the detection's error.
[[nodiscard]] std::expected<services::DetectionResult, std::string> detect_existing_setup();

// The given compose path when it is not empty, else the configured one (the defaults when
// the configuration cannot be loaded); none when that is empty too.
[[nodiscard]] std::optional<std::string> choose_compose_path(const std::optional<std::string>& compose_path);

// The environment of the compose deployment at the chosen path, as the page gets it: the
// database password is "********" when one was found ("" when it is empty), never the value.
[[nodiscard]] std::expected<detection::EnvDetectionResult, std::string> detect_environment(
    const std::optional<std::string>& compose_path);

// Fills hospital_code and server_ip from the detection where the configuration has none
// and the settings check takes the value; reports every other difference. The database
// login is one fact: the compose files' user and password are taken together, only when
// the settings hold no login of the operator's own (no user, the default "root", or the
// same user without a password), compose gives both whole, and `login_works` says they
// log in; otherwise the settings' login stays whole. The decision is pure: the caller
// loads and saves, and passes the try.
[[nodiscard]] ApplyResult apply_detection_to_config(const detection::EnvDetectionResult& detected,
                                                    config::ZentrixConfig& config, const LoginTrial& login_works);

// Detects, applies and saves zentrix.toml (also when nothing changed). Errors: the
// missing-path text, the detection's Display text, or the user message of a failed load
// or save; nothing is written before the save. The login is tried before the
// configuration's lock is taken, so that a slow server holds up no other writer.
[[nodiscard]] std::expected<ApplyResult, std::string> apply_detected_environment(
    const std::optional<std::string>& compose_path, const LoginTrial& login_works = server_login_trial());

[[nodiscard]] nlohmann::ordered_json apply_result_to_json(const ApplyResult& result);

}  // namespace zentrix::commands
