/*
 * Reads the environment of a compose deployment and copies its hospital code, server address and
 * database login into the configuration where that is allowed. The decision works on a
 * configuration passed by reference and gathers what was taken, refused or left alone in one
 * ApplyResult. Applying runs that decision twice: first on a loaded copy, so that the database
 * login is tried outside the configuration's lock, then under the lock on the configuration that
 * is saved. Both runs share the remembered login answers. The result of the second run is logged,
 * returned and can be turned into JSON.
 */
#include "commands/environment_detection.h"

#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "audit/audit_log.h"
#include "backup/mysql_access.h"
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
  // Nothing detected is neither applied nor reported as a difference.
  if (detected.empty()) return;
  // Checked before the comparison, so a refused value is reported by its key alone and never
  // reaches `mismatches`, which carries values.
  if (config::setting_problem(key, detected)) {
    result.refused.emplace_back(key);
    return;
  }
  // The callers pass whether the configured value is empty. Empty against "A1" is applied, "A1"
  // against "A1" records nothing, and "A1" against "B2" is a mismatch that leaves "A1" in place.
  if (replaceable) {
    configured = detected;
    result.applied.emplace_back(key);
  } else if (configured != detected) {
    result.mismatches.push_back({std::string(key), configured, detected});
  }
}

// The login's keys as the detection names them in its left_out, differing and undecided lists. The
// results use the settings' own names, mysql_user and mysql_password.
constexpr std::string_view kUserKey = "spring.datasource.username";
constexpr std::string_view kPasswordKey = "spring.datasource.password";

// Why compose's login cannot be taken whole, or none.
std::optional<std::string> login_not_whole(const detection::EnvDetectionResult& detected) {
  // One affected key is enough to bar both, since a user from compose with a password from the
  // settings would be a login that neither source gave. The first reason found is returned, as a
  // phrase that apply_login puts in brackets.
  const auto is_login_key = [](std::string_view key) { return key == kUserKey || key == kPasswordKey; };
  for (const auto& key : detected.left_out) {
    if (is_login_key(key)) return fmt::format("its {} names a variable that is not set", key);
  }
  for (const auto& d : detected.differing) {
    if (is_login_key(d.key)) return fmt::format("the services give {} different values", d.key);
  }
  for (const auto& u : detected.undecided) {
    if (is_login_key(u.key)) return fmt::format("its {} could not be decided", u.key);
  }
  return std::nullopt;
}

std::string shown_user(const std::string& user) { return user.empty() ? std::string("none") : user; }

// The database login, user and password together from one source.
void apply_login(ApplyResult& result, const detection::EnvDetectionResult& detected, config::ZentrixConfig& config,
                 const LoginTrial& login_works) {
  // Ends each path that leaves the settings' login alone. It reads config.mysql_user when called,
  // so it must run before that field is changed. With "root" configured, the note ends in ": the
  // settings' login (root) is kept".
  const auto keep = [&](std::string note) {
    result.login = kLoginFromSettings;
    result.login_note = std::move(note) + fmt::format(": the settings' login ({}) is kept", shown_user(config.mysql_user));
  };
  // Comes before the test for a detected database, so that a login that could not be read is
  // explained even when the detection holds no database.
  if (const auto why = login_not_whole(detected)) {
    keep(fmt::format("The compose files' database login cannot be read whole ({})", *why));
    return;
  }
  // `login` and `login_note` stay empty, which tells the caller that compose gives no login.
  if (!detected.database) return;
  const auto& user = detected.database->username;
  const auto& password = detected.database->password;
  bool refused = false;
  // Both values are checked before returning, so that each refused key is named. The pairs hold
  // pointers to avoid copying the strings. Empty values skip the check; an empty user is dealt
  // with below.
  for (const auto& [key, value] : {std::pair{"mysql_user", &user}, std::pair{"mysql_password", &password}}) {
    if (!value->empty() && config::setting_problem(key, *value)) {
      result.refused.emplace_back(key);
      refused = true;
    }
  }
  if (refused) {
    keep("The compose files' database login is not one the settings take");
    return;
  }
  if (user.empty()) {
    if (!password.empty()) keep("The compose files give a database password but no user");
    return;
  }
  // Identical logins end here without a try at the server, so kLoginSame does not say that the
  // login works.
  if (config.mysql_user == user && config.mysql_password == password) {
    result.login = kLoginSame;
    result.login_note = fmt::format("The settings already hold the compose files' database login ({})", user);
    return;
  }
  // "root" is the default account, and a user without a password is no login yet: neither
  // is a choice of the operator's to keep.
  const bool replaceable = config.mysql_user.empty() || config.mysql_user == "root" ||
                           (config.mysql_user == user && config.mysql_password.empty());
  // With compose giving "pacs" and a password, a configured "root" or a "pacs" without a password
  // may be replaced. A configured "pacs" with another password may not: it yields one mismatch,
  // for mysql_password.
  if (!replaceable) {
    if (config.mysql_user != user) result.mismatches.push_back({"mysql_user", config.mysql_user, user});
    if (config.mysql_password != password) {
      // Placeholders, because mismatches are written to the log and returned as JSON.
      result.mismatches.push_back({"mysql_password", "(existing)", "(from env file)"});
    }
    keep(fmt::format("The compose files give another database login ({})", user));
    return;
  }
  // The server is asked only about a login that would really be stored, and on the settings' port.
  // A failed try leaves user and password as they were.
  if (!login_works(user, password, config.mysql_port)) {
    keep(fmt::format("The compose files' database login ({}) does not log in to the database server", user));
    return;
  }
  // Both fields change together, after the last check that could still return.
  config.mysql_user = user;
  config.mysql_password = password;
  result.applied.emplace_back("mysql_user");
  result.applied.emplace_back("mysql_password");
  result.login = kLoginFromCompose;
  result.login_note =
      fmt::format("The compose files' database login ({}) logs in to the database server and is now the settings' login",
                  user);
}

// Remembers each login's answer, so that deciding again under the configuration's lock
// does not ask the server again.
LoginTrial remembered(const LoginTrial& trial) {
  // Held by shared_ptr because a std::function is copied with its captures: all copies then share
  // one set of answers. The port is part of the key, so a port changed between the two runs leads
  // to a new try. Failed logins are remembered too.
  auto answers = std::make_shared<std::map<std::tuple<std::string, std::string, std::uint16_t>, bool>>();
  return [trial, answers](const std::string& user, const std::string& password, std::uint16_t port) {
    const auto key = std::make_tuple(user, password, port);
    if (const auto found = answers->find(key); found != answers->end()) return found->second;
    const bool works = trial(user, password, port);
    answers->emplace(key, works);
    return works;
  };
}

}  // namespace

LoginTrial server_login_trial() {
  return [](const std::string& user, const std::string& password, std::uint16_t port) {
    return backup::mysql_login_works(user, password, port);
  };
}

std::expected<services::DetectionResult, std::string> detect_existing_setup() {
  auto result = services::detect_existing_deployment();
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

std::optional<std::string> choose_compose_path(const std::optional<std::string>& compose_path) {
  // A path that is given but empty counts as not given.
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
  // Masked before the result leaves this function. apply_detected_environment runs the detection
  // itself because it needs the real password.
  if (result->database && !result->database->password.empty()) result->database->password = audit::kMask;
  return std::move(*result);
}

ApplyResult apply_detection_to_config(const detection::EnvDetectionResult& detected, config::ZentrixConfig& config,
                                      const LoginTrial& login_works) {
  ApplyResult result;
  // Copied whatever else is found, so the report is complete even without hospital data or a
  // login.
  result.left_out = detected.left_out;
  result.differing = detected.differing;
  result.undecided = detected.undecided;
  if (const auto& hospital = detected.hospital_info) {
    apply_value(result, "hospital_code", config.hospital_code, hospital->code, config.hospital_code.empty());
    apply_value(result, "server_ip", config.server_ip, hospital->server_ip, config.server_ip.empty());
  }
  // Runs last, which puts the login's keys after hospital_code and server_ip in `applied`.
  apply_login(result, detected, config, login_works);
  return result;
}

std::expected<ApplyResult, std::string> apply_detected_environment(const std::optional<std::string>& compose_path,
                                                                   const LoginTrial& login_works) {
  const auto path = choose_compose_path(compose_path);
  if (!path) return std::unexpected(std::string(kNoComposePathForApply));
  auto detected = detection::detect_compose_environment(*path);
  if (!detected) return std::unexpected(detected.error().to_string());
  const auto trial = remembered(login_works);
  // A rehearsal on a copy that is thrown away: only the login answers remembered in `trial` are
  // kept. If the configuration cannot be loaded, the rehearsal is skipped.
  if (auto before = config::load_config()) (void)apply_detection_to_config(*detected, *before, trial);
  // Under the file's lock on the configuration as it is then: a setting another process
  // saved since this run started is kept.
  ApplyResult result;
  auto saved = config::update_config([&](config::ZentrixConfig& config) -> Status {
    // Assigned as a whole, so the report describes the configuration that was saved and not the
    // rehearsal's copy.
    result = apply_detection_to_config(*detected, config, trial);
    return {};
  });
  // Returns before any logging, so the log does not claim values as applied when the save failed.
  if (!saved) return std::unexpected(user_message(saved.error()));
  for (const auto& m : result.mismatches) {
    // The values come from files, so control characters are escaped to keep them from breaking up
    // the log line.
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
  if (!result.login_note.empty()) {
    // A kept settings login is a warning because compose offered something that was not taken. A
    // login that was taken over or is already the same is plain information.
    if (result.login == kLoginFromSettings) {
      logger()->warn("Config: {}", base::escape_controls(result.login_note));
    } else {
      logger()->info("Config: {}", base::escape_controls(result.login_note));
    }
  }
  if (!result.applied.empty()) logger()->info("Config: applied {}", fmt::join(result.applied, ", "));
  // A login that was taken over counts as two fields, user and password.
  logger()->info("Applied detected environment to config ({} fields, {} mismatches)", result.applied.size(),
                 result.mismatches.size());
  return result;
}

nlohmann::ordered_json apply_result_to_json(const ApplyResult& result) {
  // Created as an array so that an empty list is written as [] and not as null.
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
          {"undecided", std::move(undecided)},
          {"login", result.login},
          {"login_note", result.login_note}};
}

}  // namespace zentrix::commands
