#pragma once

// The status report: every few minutes the host's load, the daemon's own state, each
// service's state and a summary of the backups go into the hospital record, followed by
// a copy of new audit entries.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/history.h"
#include "config/config.h"
#include "daemon/runtime.h"
#include "error/app_error.h"
#include "firestore/value.h"
#include "services/service_info.h"
#include "telemetry/telemetry.h"

namespace zentrix::status_report {

struct BackupSummary {
  std::string last_backup_status;  // "completed", "failed", "inprogress" or "none"
  std::optional<std::string> last_backup_at;
  std::uint64_t total_backups = 0;
};

struct DaemonReport {
  std::string deployment_mode;
  std::uint64_t uptime_seconds = 0;
  std::uint16_t port = 0;
  bool scheduled_backups_enabled = true;
};

// From the history, newest first.
[[nodiscard]] BackupSummary backup_summary_of(const std::vector<backup::BackupRecord>& newest_first);
[[nodiscard]] DaemonReport daemon_report_of(const config::ZentrixConfig& config, std::uint64_t uptime_seconds,
                                            std::uint16_t port);

// The `telemetry` map of the hospital record: the three readings as decimal texts (1, 2
// and 1 digits after the point) and the time of the report.
[[nodiscard]] firestore::Value telemetry_map(const telemetry::TelemetrySnapshot& snapshot, const std::string& now);

// The `services` map of the record: each service's status, container name and, when the
// row has one, its detail.
[[nodiscard]] firestore::Value services_map(const std::vector<services::ServiceInfo>& services);
// The `services` map when the services could not be listed: each service of the map the
// record had (`last`, its `services` value; none when it has none) and each service that
// should run (`expected`) with the status "error", its container name as it was, and
// `detail` saying why it could not be checked; the rows looked at without the listing
// (`host`: the host's database) as they are. A failed look never empties the map nor
// leaves a service "running" unchecked.
[[nodiscard]] firestore::Value unlisted_services_map(const firestore::Value* last, std::string_view why,
                                                     const std::vector<services::ServiceInfo>& expected = {},
                                                     const std::vector<services::ServiceInfo>& host = {});

// The fields and the update mask of one report, in the record's order: telemetry,
// zentrix, services and, when the history could be read, backup_summary. Without it the
// record keeps the summary it had rather than showing a history that was never read.
struct ReportWrite {
  firestore::FieldMap fields;
  std::vector<std::string> mask;
};
[[nodiscard]] ReportWrite report_fields(const telemetry::TelemetrySnapshot& snapshot, const DaemonReport& daemon,
                                        firestore::Value services, const std::optional<BackupSummary>& backups,
                                        const std::string& now);

struct StatusReportSources {
  std::function<Result<telemetry::TelemetrySnapshot>()> snapshot;
  std::function<Result<config::ZentrixConfig>()> load_config;
  std::function<Result<std::vector<backup::BackupRecord>>()> list_backups;
  std::function<Result<std::vector<services::ServiceInfo>>()> list_services;
  std::function<void()> sync_audit;
  // When the listing fails: the services that should run, and the rows that need no
  // listing (the host's database). Either may be empty.
  std::function<std::vector<services::ServiceInfo>(const config::ZentrixConfig&)> expected_services;
  std::function<std::vector<services::ServiceInfo>(const config::ZentrixConfig&)> host_services;
};
[[nodiscard]] StatusReportSources live_status_report_sources();

// One report; `uptime_seconds` since the job started.
void report_status(const StatusReportSources& sources, std::uint64_t uptime_seconds, std::uint16_t port);

void status_reporter_loop(const daemon::JobContext& ctx, std::uint32_t interval_minutes, std::uint16_t port,
                          const StatusReportSources& sources = live_status_report_sources());

}  // namespace zentrix::status_report
