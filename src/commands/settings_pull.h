#pragma once

// The hospital's cloud record hospital/{code} brought down to this server: the hospital's
// identity for display (the API's pull, the command line's `pull`), and the three
// settings the record holds for this server (the page's pull_settings).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "config/config.h"
#include "error/app_error.h"
#include "firestore/value.h"

namespace zentrix::commands {

struct HospitalInfo {
  std::string name;  // "" when the record has none
  std::optional<std::string> short_name;
  std::optional<std::string> city;
  std::optional<std::string> email;
  friend bool operator==(const HospitalInfo&, const HospitalInfo&) = default;
};

struct PullSettingsResult {
  HospitalInfo hospital_info;
};

[[nodiscard]] base::Json pull_settings_result_to_json(const PullSettingsResult& result);

// The record's string fields as they stand; any other kind of value counts as absent.
[[nodiscard]] HospitalInfo hospital_info_from_record(const firestore::FirestoreDocument& record);

// Connects to the cloud and reads the configured hospital's record into its identity.
[[nodiscard]] Result<HospitalInfo> fetch_hospital_info(const config::ZentrixConfig& config);

// Why the identity was not read.
struct PullFailure {
  bool no_hospital_code = false;  // nothing was asked of the cloud
  AppError error;                 // otherwise the load, connection or record error
};

// Loads the configuration, requires a hospital code and reads the record. Writes nothing.
[[nodiscard]] std::expected<HospitalInfo, PullFailure> read_hospital_info();

// The three settings of the record, each when it holds a string.
struct CloudSettings {
  std::optional<std::string> deployment_mode;
  std::optional<std::string> server_ip;
  std::optional<std::string> data_location;
};
[[nodiscard]] CloudSettings cloud_settings_from_record(const firestore::FirestoreDocument& record);

struct SettingsApplied {
  bool changed = false;
  std::vector<std::string> warnings;  // values of the record that were not taken, and why
};
// Takes the record's settings that differ from the configured ones: the mode only as
// exactly "docker" or "native"; the server address only when it is an IP address; the
// data folder trimmed of white space, only as an absolute path on one line. A value that
// is absent or empty never clears a setting.
[[nodiscard]] SettingsApplied apply_cloud_settings(config::ZentrixConfig& config, const CloudSettings& settings);

inline constexpr std::string_view kPullNoHospitalCode = "Hospital code not configured. Set it in Settings first.";

// The whole pull: the identity, and the record's settings saved into zentrix.toml when any
// differs (nothing is written otherwise). Errors are the texts the page shows.
[[nodiscard]] std::expected<PullSettingsResult, std::string> pull_settings();

}  // namespace zentrix::commands
