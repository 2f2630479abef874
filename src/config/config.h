#pragma once

// The installation's configuration record, stored as zentrix.toml and carried as JSON
// by the GUI and the HTTP API.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_reader_fwd.h"
#include "error/app_error.h"

namespace zentrix::base {
struct SourceDoc;
}

namespace zentrix::config {

enum class DeploymentMode { Docker, Native };
enum class GcKind { Default, Serial, G1 };

struct ServiceMemory {
  std::uint64_t min_mb = 96;
  std::uint64_t max_mb = 192;
  std::uint64_t metaspace_mb = 256;
  std::optional<std::uint64_t> direct_mb;
  GcKind gc = GcKind::Default;
  std::vector<std::string> extra_flags;
  friend bool operator==(const ServiceMemory&, const ServiceMemory&) = default;
};

struct ReserveConfig {
  std::uint64_t os_mb = 2048;
  std::uint64_t zentrix_mb = 400;
  std::uint64_t mysql_mb = 2048;
  std::uint64_t other_mb = 600;
  friend bool operator==(const ReserveConfig&, const ReserveConfig&) = default;
};

struct PerformanceConfig {
  bool enabled = true;
  bool auto_tune = true;
  bool exit_on_oom = false;
  std::optional<ReserveConfig> reserves;
  std::map<std::string, ServiceMemory> services;
  friend bool operator==(const PerformanceConfig&, const PerformanceConfig&) = default;
};

struct BackupSchedule {
  bool enabled = true;
  std::uint32_t interval_hours = 24;
  std::string backup_type = "full";
  std::optional<std::string> backup_time = "02:00";
  friend bool operator==(const BackupSchedule&, const BackupSchedule&) = default;
};

struct DaemonConfig {
  std::uint16_t port = 9090;
  std::string api_key;
  BackupSchedule backup_schedule;
  std::uint32_t telemetry_interval_minutes = 15;
  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

struct LanConfig {
  bool enabled = false;
  std::string path;
  bool binlog_enabled = false;
  friend bool operator==(const LanConfig&, const LanConfig&) = default;
};

struct ZentrixConfig {
  std::string hospital_code;
  std::string server_ip;
  std::string docker_compose_path;
  std::optional<std::string> gcs_credentials_path;
  bool backup_enabled = true;
  bool telemetry_enabled = true;
  std::string mysql_host = "127.0.0.1";
  std::uint16_t mysql_port = 3306;
  std::string mysql_user = "root";
  std::string mysql_password;
  bool auto_update_enabled = true;
  std::string release_channel = "stable";
  DeploymentMode deployment_mode = DeploymentMode::Docker;
  std::optional<std::string> jars_dir;
  std::optional<std::string> jres_dir;
  std::optional<std::string> native_logs_dir;
  std::optional<std::string> brindle_dir;
  std::uint64_t jar_history_keep = 3;
  std::optional<std::string> zelv_data_path;
  std::vector<std::string> docker_log_dirs;
  std::optional<DaemonConfig> daemon;
  LanConfig lan;
  bool setup_completed = false;
  bool production_mode = false;
  PerformanceConfig performance;
  // The most an archive (a runtime, nginx, a bundle) may unpack to; unset: 16 GiB.
  std::optional<std::uint64_t> archive_max_unpacked_mb;
  friend bool operator==(const ZentrixConfig&, const ZentrixConfig&) = default;
};

[[nodiscard]] ZentrixConfig default_config();
[[nodiscard]] DaemonConfig default_daemon_config();
[[nodiscard]] BackupSchedule default_backup_schedule();
[[nodiscard]] PerformanceConfig default_performance_config();
// The daemon settings in force: the stored ones, or the defaults when none are stored.
[[nodiscard]] DaemonConfig effective_daemon_config(const ZentrixConfig& config);

// What `extra_flags` may hold: JVM tuning only (README lists it): the sizes -Xms -Xmx -Xmn
// -Xss, -XX: options switched on or off or set to a number, and -D of a few named
// properties with a plain value. Every other flag is refused.
[[nodiscard]] bool is_allowed_jvm_flag(std::string_view flag);
// Why `flag` is refused ("`--module-path=x` is not ..."), or none.
[[nodiscard]] std::optional<std::string> refused_jvm_flag_problem(std::string_view flag);
// Validation error naming the first refused flag of any service. A stored file holding
// one still loads: the flag is left out when the JVM starts.
[[nodiscard]] Status validate_performance(const PerformanceConfig& performance);

[[nodiscard]] std::string display_deployment_mode(DeploymentMode mode);  // "Docker" | "Native"
[[nodiscard]] std::string_view deployment_mode_text(DeploymentMode mode);  // "docker" | "native"
[[nodiscard]] std::string_view gc_kind_text(GcKind kind);                  // "default" | "serial" | "g1"

// TOML text of zentrix.toml, or the reason it cannot be written.
[[nodiscard]] std::expected<std::string, std::string> config_to_toml(const ZentrixConfig& config);
[[nodiscard]] base::ReadResult<ZentrixConfig> config_from_toml(std::string_view text);

[[nodiscard]] nlohmann::ordered_json backup_schedule_to_json(const BackupSchedule& schedule);
[[nodiscard]] nlohmann::ordered_json config_to_json(const ZentrixConfig& config);
[[nodiscard]] base::ReadResult<ZentrixConfig> config_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] base::ReadResult<ZentrixConfig> config_from_json_text(std::string_view text);

// What the API shows in place of a stored secret. A body that carries it back unchanged
// keeps the stored value, so a client may send what it read.
inline constexpr std::string_view kMaskedSecret = "********";
// The JSON form with a non-empty MySQL password and daemon API key as kMaskedSecret.
[[nodiscard]] nlohmann::ordered_json masked_config_json(const ZentrixConfig& config);
// A JSON body read over the stored record: keys it leaves out keep their stored values
// (inside sections too), a key given, or null, is read as in a whole record, and the
// masked secrets stand for the stored ones. A section not stored reads as a whole one. A key
// the record does not have fails ("unknown field `k`").
[[nodiscard]] base::ReadResult<ZentrixConfig> config_over_json(const ZentrixConfig& stored,
                                                               const base::SourceDoc& body);

[[nodiscard]] nlohmann::ordered_json performance_to_json(const PerformanceConfig& performance);
[[nodiscard]] base::ReadResult<PerformanceConfig> performance_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] base::ReadResult<PerformanceConfig> performance_from_json_text(std::string_view text);

}  // namespace zentrix::config
