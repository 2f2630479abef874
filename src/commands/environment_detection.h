#pragma once

// The setup screens' look at what is already on the server before anything is generated:
// the existing deployment (containers, compose file, databases), the environment of an
// existing compose deployment, and copying its identity and database account into
// zentrix.toml where the configuration has none yet.

#include <expected>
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
  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

// The error is the Display text of the detection's error.
[[nodiscard]] std::expected<services::DetectionResult, std::string> detect_existing_setup();

// The given compose path when it is not empty, else the configured one (the defaults when
// the configuration cannot be loaded); none when that is empty too.
[[nodiscard]] std::optional<std::string> choose_compose_path(const std::optional<std::string>& compose_path);

// The environment of the compose deployment at the chosen path, as the page gets it: the
// database password is "********" when one was found ("" when it is empty), never the value.
[[nodiscard]] std::expected<detection::EnvDetectionResult, std::string> detect_environment(
    const std::optional<std::string>& compose_path);

// Fills hospital_code, server_ip, mysql_user (also when it is still "root") and
// mysql_password from the detection where the configuration has none and the settings
// check takes the value; reports every other difference. Pure: the caller loads and saves.
[[nodiscard]] ApplyResult apply_detection_to_config(const detection::EnvDetectionResult& detected,
                                                    config::ZentrixConfig& config);

// Detects, applies and saves zentrix.toml (also when nothing changed). Errors: the
// missing-path text, the detection's Display text, or the user message of a failed load
// or save; nothing is written before the save.
[[nodiscard]] std::expected<ApplyResult, std::string> apply_detected_environment(
    const std::optional<std::string>& compose_path);

[[nodiscard]] nlohmann::ordered_json apply_result_to_json(const ApplyResult& result);

}  // namespace zentrix::commands
