/*
 * Reads the hospital's cloud record and turns it into an identity to show and up to three settings
 * for this server. Each reading path loads the stored configuration, takes the hospital code from
 * it and goes through one shared fetch; plain converters then pick the string fields they need.
 * The read-only path stops at the identity. The pull goes on to merge the settings, first into a
 * freshly loaded copy to learn whether anything differs, and then, only if so, into the stored
 * configuration.
 */
#include "commands/settings_pull.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/json_write.h"
#include "base/record_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "commands/logger.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "os/net.h"

namespace zentrix::commands {

namespace {

std::optional<std::string> string_field(const firestore::FirestoreDocument& record, std::string_view name) {
  return firestore::opt_string_value(firestore::field(record.fields, name));
}

// Matches the text that config itself gives each mode, with no trimming or case folding: "Docker"
// or " docker" gives nullopt, which the caller takes as no mode at all.
std::optional<config::DeploymentMode> mode_of(std::string_view text) {
  if (text == config::deployment_mode_text(config::DeploymentMode::Docker)) return config::DeploymentMode::Docker;
  if (text == config::deployment_mode_text(config::DeploymentMode::Native)) return config::DeploymentMode::Native;
  return std::nullopt;
}


}  // namespace

base::Json pull_settings_result_to_json(const PullSettingsResult& result) {
  const HospitalInfo& info = result.hospital_info;
  return base::Json{{"hospital_info", base::Json{{"name", info.name},
                                                 {"short_name", base::optional_json(info.short_name)},
                                                 {"city", base::optional_json(info.city)},
                                                 {"email", base::optional_json(info.email)}}}};
}

HospitalInfo hospital_info_from_record(const firestore::FirestoreDocument& record) {
  return HospitalInfo{string_field(record, "name").value_or(""), string_field(record, "shortName"),
                      string_field(record, "city"), string_field(record, "email")};
}

namespace {

// Does not check that the hospital code is set. read_hospital_info and pull_settings do that
// before they get here; a direct caller of fetch_hospital_info has to do it itself.
Result<firestore::FirestoreDocument> fetch_record(const config::ZentrixConfig& config) {
  auto client = firestore::connect_firestore(config);
  if (!client) return fail(client.error());
  return firestore::get_hospital_document(*client, config.hospital_code);
}

}  // namespace

Result<HospitalInfo> fetch_hospital_info(const config::ZentrixConfig& config) {
  auto record = fetch_record(config);
  if (!record) return fail(record.error());
  return hospital_info_from_record(*record);
}

std::expected<HospitalInfo, PullFailure> read_hospital_info() {
  auto config = config::load_config();
  if (!config) return std::unexpected(PullFailure{false, config.error()});
  // Checked before any connection is made. The error stays default-constructed, so a caller has to
  // look at the flag before it uses the error.
  if (config->hospital_code.empty()) return std::unexpected(PullFailure{true, {}});
  auto info = fetch_hospital_info(*config);
  if (!info) return std::unexpected(PullFailure{false, info.error()});
  return std::move(*info);
}

CloudSettings cloud_settings_from_record(const firestore::FirestoreDocument& record) {
  return CloudSettings{string_field(record, "deployment_mode"), string_field(record, "serverIp"),
                       string_field(record, "dataLocation")};
}

// Changes only the object passed in; saving is the caller's work. Each setting is judged by
// itself, so a refused address does not hold back a good data folder. Applying the same settings
// twice is harmless: the second time they equal what is configured and `changed` stays false.
SettingsApplied apply_cloud_settings(config::ZentrixConfig& config, const CloudSettings& settings) {
  SettingsApplied applied;
  if (settings.deployment_mode) {
    // A mode that is not recognised is passed over without a warning, unlike a refused address or
    // folder.
    if (auto mode = mode_of(*settings.deployment_mode); mode && *mode != config.deployment_mode) {
      config.deployment_mode = *mode;
      applied.changed = true;
    }
  }
  // The comparison comes before the check, so a value that is already configured is neither judged
  // nor warned about.
  if (settings.server_ip && !settings.server_ip->empty() && *settings.server_ip != config.server_ip) {
    if (auto problem = config::setting_problem("server_ip", *settings.server_ip)) {
      applied.warnings.push_back(fmt::format("Cloud serverIp {}; server_ip left unchanged", *problem));
    } else {
      config.server_ip = *settings.server_ip;
      applied.changed = true;
    }
  }
  if (settings.data_location) {
    const std::string_view trimmed = base::trim_white_space(*settings.data_location);
    // Compared after trimming: " /srv/zelv " against a stored "/srv/zelv" is no change. A
    // configuration with no folder yet counts as different.
    if (!trimmed.empty() && (!config.zelv_data_path || *config.zelv_data_path != trimmed)) {
      if (auto problem = config::setting_problem("zelv_data_path", trimmed)) {
        applied.warnings.push_back(fmt::format("Cloud dataLocation {}; zelv_data_path left unchanged", *problem));
      } else {
        config.zelv_data_path = std::string(trimmed);
        applied.changed = true;
      }
    }
  }
  return applied;
}

std::expected<PullSettingsResult, std::string> pull_settings() {
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  if (config->hospital_code.empty()) return std::unexpected(std::string(kPullNoHospitalCode));
  auto record = fetch_record(*config);
  if (!record) return std::unexpected(user_message(record.error()));
  PullSettingsResult result{hospital_info_from_record(*record)};
  const CloudSettings settings = cloud_settings_from_record(*record);

  // Loaded again because the cloud request may have taken a while, and a setting saved meanwhile
  // should be what the record is compared with.
  auto fresh = config::load_config();
  if (!fresh) return std::unexpected(user_message(fresh.error()));
  const SettingsApplied applied = apply_cloud_settings(*fresh, settings);
  // Warnings are logged from this first pass only; the result of the second pass below is dropped,
  // so none appears twice.
  for (const auto& warning : applied.warnings) logger()->warn("{}", warning);
  // Refused values alone do not set `changed`, so they lead to no write, and the identity is still
  // returned.
  if (!applied.changed) return result;
  // Applied again under the file's lock to the copy it holds then, so that a setting
  // another writer changed in between is kept.
  auto written = config::update_config([&](config::ZentrixConfig& stored) -> Status {
    (void)apply_cloud_settings(stored, settings);
    return {};
  });
  if (!written) return std::unexpected(user_message(written.error()));
  logger()->info("Config synced from cloud (deployment_mode / server_ip / dataLocation)");
  return result;
}

}  // namespace zentrix::commands
