#include "commands/environment_detection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "audit/audit_log.h"
#include "base/log.h"
#include "base/text.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "commands/logger.h"

namespace zentrix::commands {

namespace {

// Fills `configured` from `detected` when it may, else records the difference. A value
// an env file holds is outside input: the settings check decides whether it may be stored.
void apply_value(ApplyResult& result, std::string_view key, std::string& configured, const std::string& detected,
                 bool replaceable) {
  if (detected.empty()) return;
  if (config::setting_problem(key, detected)) {
    result.refused.emplace_back(key);
    return;
  }
  if (replaceable) {
    configured = detected;
    result.applied.emplace_back(key);
  } else if (configured != detected) {
    result.mismatches.push_back({std::string(key), configured, detected});
  }
}

}  // namespace

std::expected<services::DetectionResult, std::string> detect_existing_setup() {
  auto result = services::detect_existing_deployment();
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

std::optional<std::string> choose_compose_path(const std::optional<std::string>& compose_path) {
  if (compose_path && !compose_path->empty()) return compose_path;
  auto config = config::load_config();
  std::string configured = config ? config->docker_compose_path : config::default_config().docker_compose_path;
  if (configured.empty()) return std::nullopt;
  return configured;
}

std::expected<detection::EnvDetectionResult, std::string> detect_environment(
    const std::optional<std::string>& compose_path) {
  const auto path = choose_compose_path(compose_path);
  if (!path) return std::unexpected(std::string(kNoComposePathForDetection));
  auto result = detection::detect_compose_environment(*path);
  if (!result) return std::unexpected(result.error().to_string());
  if (result->database && !result->database->password.empty()) result->database->password = audit::kMask;
  return std::move(*result);
}

ApplyResult apply_detection_to_config(const detection::EnvDetectionResult& detected, config::ZentrixConfig& config) {
  ApplyResult result;
  result.left_out = detected.left_out;
  result.differing = detected.differing;
  result.undecided = detected.undecided;
  if (const auto& hospital = detected.hospital_info) {
    apply_value(result, "hospital_code", config.hospital_code, hospital->code, config.hospital_code.empty());
    apply_value(result, "server_ip", config.server_ip, hospital->server_ip, config.server_ip.empty());
  }
  if (const auto& database = detected.database) {
    // "root" is the default account, so a deployment's own account replaces it.
    apply_value(result, "mysql_user", config.mysql_user, database->username,
                config.mysql_user.empty() || config.mysql_user == "root");
    if (!database->password.empty() && config::setting_problem("mysql_password", database->password)) {
      result.refused.emplace_back("mysql_password");
    } else if (!database->password.empty()) {
      if (config.mysql_password.empty()) {
        config.mysql_password = database->password;
        result.applied.emplace_back("mysql_password");
      } else if (config.mysql_password != database->password) {
        result.mismatches.push_back({"mysql_password", "(existing)", "(from env file)"});
      }
    }
  }
  return result;
}

std::expected<ApplyResult, std::string> apply_detected_environment(const std::optional<std::string>& compose_path) {
  const auto path = choose_compose_path(compose_path);
  if (!path) return std::unexpected(std::string(kNoComposePathForApply));
  auto detected = detection::detect_compose_environment(*path);
  if (!detected) return std::unexpected(detected.error().to_string());
  // Under the file's lock on the configuration as it is then: a setting another process
  // saved since this run started is kept.
  ApplyResult result;
  auto saved = config::update_config([&](config::ZentrixConfig& config) -> Status {
    result = apply_detection_to_config(*detected, config);
    return {};
  });
  if (!saved) return std::unexpected(user_message(saved.error()));
  for (const auto& m : result.mismatches) {
    logger()->warn("Config mismatch: {} is '{}' but env file has '{}' — not overwritten, fix manually in Settings",
                   m.field, base::escape_controls(m.config_value), base::escape_controls(m.detected_value));
  }
  for (const auto& key : result.refused) {
    logger()->warn("Config: the env file's {} is not a value the settings take — not applied", key);
  }
  for (const auto& key : result.left_out) {
    logger()->warn("Config: the compose files' {} names a variable that is not set — not applied", key);
  }
  for (const auto& d : result.differing) {
    logger()->warn("Config: the compose files' services {} give {} different values — not applied",
                   fmt::join(d.services, " and "), d.key);
  }
  for (const auto& u : result.undecided) {
    logger()->warn("Config: {} could not be decided ({}) — not applied", u.key, base::escape_controls(u.why));
  }
  if (!result.applied.empty()) logger()->info("Config: applied {}", fmt::join(result.applied, ", "));
  logger()->info("Applied detected environment to config ({} fields, {} mismatches)", result.applied.size(),
                 result.mismatches.size());
  return result;
}

nlohmann::ordered_json apply_result_to_json(const ApplyResult& result) {
  auto mismatches = nlohmann::ordered_json::array();
  for (const auto& m : result.mismatches) {
    mismatches.push_back(
        {{"field", m.field}, {"config_value", m.config_value}, {"detected_value", m.detected_value}});
  }
  auto differing = nlohmann::ordered_json::array();
  for (const auto& d : result.differing) differing.push_back({{"key", d.key}, {"services", d.services}});
  auto undecided = nlohmann::ordered_json::array();
  for (const auto& u : result.undecided) undecided.push_back({{"key", u.key}, {"why", u.why}});
  return {{"applied", result.applied},
          {"mismatches", std::move(mismatches)},
          {"refused", result.refused},
          {"left_out", result.left_out},
          {"differing", std::move(differing)},
          {"undecided", std::move(undecided)}};
}

}  // namespace zentrix::commands
