/*
 * Builds a snapshot of the host, the daemon, its services and its backups, and patches it into the
 * hospital's Firestore document. status_reporter_loop calls report_status on a timer; that gathers
 * the parts through the callbacks in StatusReportSources, turns them into Firestore values with
 * the builder functions and sends them with a mask of the fields to replace. A missing snapshot,
 * configuration, hospital code or client ends the report early, while unread backups or services
 * only change what is sent. The builders do no I/O of their own.
 */
#include "status_report/status_report.h"

#include <fmt/format.h>

#include "audit/cloud_copy.h"
#include "base/record_reader.h"
#include "base/text.h"
#include "base/time_text.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/value.h"
#include "services/listing.h"
#include "status_report/logger.h"

namespace zentrix::status_report {

namespace {

namespace fs = firestore;

}  // namespace

// Takes the first record as the latest, so the order of the input matters. An empty history gives
// "none", no time and a count of 0.
BackupSummary backup_summary_of(const std::vector<backup::BackupRecord>& newest_first) {
  BackupSummary summary{"none", std::nullopt, newest_first.size()};
  if (!newest_first.empty()) {
    const auto& newest = newest_first.front();
    summary.last_backup_status = base::lower(backup::backup_status_display(newest.status));
    summary.last_backup_at = base::format_rfc3339(newest.created_at, base::TimeSuffix::Offset);
  }
  return summary;
}

DaemonReport daemon_report_of(const config::ZentrixConfig& config, std::uint64_t uptime_seconds, std::uint16_t port) {
  // The schedule flag comes from the effective daemon configuration, not from the raw one. Any
  // mode other than Native is reported as "docker".
  return {config.deployment_mode == config::DeploymentMode::Native ? "native" : "docker", uptime_seconds, port,
          config::effective_daemon_config(config).backup_schedule.enabled};
}

fs::Value telemetry_map(const telemetry::TelemetrySnapshot& snapshot, const std::string& now) {
  // The readings are rounded to text: a load of 37.46 is sent as "37.5", and 3.14159 GB as "3.14".
  return fs::map_value({{"cpu_percent", fs::string_value(fmt::format("{:.1f}", snapshot.cpu_percent))},
                        {"ram_gb", fs::string_value(fmt::format("{:.2f}", snapshot.ram_gb))},
                        {"disk_percent", fs::string_value(fmt::format("{:.1f}", snapshot.disk_percent))},
                        {"last_reported", fs::timestamp_value(now)}});
}

namespace {

// The verdict the row, the watchdog and its alert go by: a process that runs unhealthy is
// "error" (a status the record's readers know), never "running"; the health beside it.
fs::Value service_row(const services::ServiceInfo& s) {
  const auto status = services::runs_unhealthy(s) ? services::ServiceStatus::Error : s.status;
  fs::FieldMap row{{"status", fs::string_value(services::status_text(status))},
                   {"container_name", fs::string_value(s.container_name)}};
  // Absent values leave their key out rather than sending null. The services map is replaced as a
  // whole, so a detail from an earlier report does not linger.
  if (s.health) row["health"] = fs::string_value(services::health_text(*s.health));
  if (s.detail) row["detail"] = fs::string_value(*s.detail);
  return fs::map_value(std::move(row));
}

}  // namespace

fs::Value services_map(const std::vector<services::ServiceInfo>& services) {
  // Starts as an empty object, so that an empty list still gives a map. Should two rows share a
  // name, the later one wins.
  fs::FieldMap rows = fs::FieldMap::object();
  for (const auto& s : services) rows[s.name] = service_row(s);
  return fs::map_value(std::move(rows));
}

// Fills the map in three steps whose order matters: the names of the last record, then expected
// services not yet there, then the rows looked at directly.
fs::Value unlisted_services_map(const fs::Value* last, std::string_view why,
                                const std::vector<services::ServiceInfo>& expected,
                                const std::vector<services::ServiceInfo>& host) {
  fs::FieldMap rows = fs::FieldMap::object();
  const std::string detail = fmt::format("Could not be checked: the services could not be listed ({}).", why);
  // Carries no health: an earlier reading would say nothing about the service now.
  const auto unchecked = [&](const std::string& container) {
    return fs::map_value({{"status", fs::string_value(services::status_text(services::ServiceStatus::Error))},
                          {"container_name", fs::string_value(container)},
                          {"detail", fs::string_value(detail)}});
  };
  // The outer optional is empty when there was no earlier value, the inner one when that value is
  // not a map. Either way this step adds nothing.
  const auto last_rows = last != nullptr ? std::optional(fs::get_map_fields(*last)) : std::nullopt;
  if (last_rows && *last_rows) {
    for (const auto& [name, row] : (*last_rows)->get().items()) {
      const auto fields = fs::get_map_fields(row);
      // Only the name and the container name survive from the old row; its status is dropped. A
      // row without a readable container name gets an empty one.
      const auto container = fields ? fs::opt_string_value(fs::field(fields->get(), "container_name")) : std::nullopt;
      rows[name] = unchecked(container.value_or(""));
    }
  }
  for (const auto& s : expected) {
    // A name taken from the record keeps its container name. If the record has "a" and both "a"
    // and "b" are expected, only "b" is added here.
    if (!rows.contains(s.name)) rows[s.name] = unchecked(s.container_name);
  }
  // A database in a container is the engine's: the host's server does not stand for it.
  if (!rows.contains(std::string(services::kMySqlContainerRow))) {
    // Overwrites an unchecked row of the same name, since this one was really looked at.
    for (const auto& s : host) rows[s.name] = service_row(s);
  }
  return fs::map_value(std::move(rows));
}

ReportWrite report_fields(const telemetry::TelemetrySnapshot& snapshot, const DaemonReport& daemon, fs::Value services,
                          const std::optional<BackupSummary>& backups, const std::string& now) {
  // The mask names the top-level fields the patch replaces. Firestore deletes a field that is in
  // the mask but not in the data, so the two must be kept in step.
  ReportWrite write{fs::FieldMap::object(), {"telemetry", "zentrix", "services"}};
  write.fields["telemetry"] = telemetry_map(snapshot, now);
  write.fields["zentrix"] =
      fs::map_value({{"version", fs::string_value(ZENTRIX_VERSION)},
                     {"last_seen", fs::timestamp_value(now)},
                     {"online", fs::bool_value(true)},
                     {"port", fs::integer_value(daemon.port)},
                     {"uptime_seconds", fs::integer_value(static_cast<std::int64_t>(daemon.uptime_seconds))},
                     {"scheduled_backups_enabled", fs::bool_value(daemon.scheduled_backups_enabled)},
                     {"deployment_mode", fs::string_value(daemon.deployment_mode)}});
  write.fields["services"] = std::move(services);
  if (backups) {
    // A history that was read but is empty still gets here: the time is sent as an explicit null,
    // the status as "none" and the total as 0.
    write.fields["backup_summary"] = fs::map_value(
        {{"last_backup_at", backups->last_backup_at ? fs::string_value(*backups->last_backup_at)
                                                    : fs::Value{{"nullValue", nullptr}}},
         {"last_backup_status", fs::string_value(backups->last_backup_status)},
         {"total_backups", fs::integer_value(static_cast<std::int64_t>(backups->total_backups))}});
    write.mask.emplace_back("backup_summary");
  }
  return write;
}

StatusReportSources live_status_report_sources() {
  return {
      // The report lists the services itself; the snapshot's own list would be a second pass.
      .snapshot =
          [] {
            return Result<telemetry::TelemetrySnapshot>(telemetry::collect_telemetry_snapshot(
                [] { return Result<std::vector<services::ServiceInfo>>(std::vector<services::ServiceInfo>{}); }));
          },
      .load_config = config::load_config,
      .list_backups = backup::list_backups,
      .list_services = services::list_services,
      .sync_audit = audit::sync_audit_to_cloud,
      .expected_services =
          [](const config::ZentrixConfig& config) {
            // Outside Docker mode no service is expected by configuration, so only the last record
            // supplies names to mark as unchecked.
            return config.deployment_mode == config::DeploymentMode::Docker ? services::expected_docker_rows(config)
                                                                            : std::vector<services::ServiceInfo>{};
          },
      .host_services = [](const config::ZentrixConfig& config) {
        // Given in either mode; unlisted_services_map leaves it out when the database has a
        // container row.
        return std::vector<services::ServiceInfo>{services::database_service_row(config)};
      },
  };
}

void report_status(const StatusReportSources& sources, std::uint64_t uptime_seconds, std::uint16_t port) {
  const auto snapshot = sources.snapshot();
  if (!snapshot) {
    logger()->warn("Status reporter: failed to collect snapshot: {}", snapshot.error().to_string());
    return;
  }
  const auto config = sources.load_config();
  if (!config) {
    logger()->warn("Status reporter: failed to load config: {}", config.error().to_string());
    return;
  }
  // The code is part of the document's path, so without it there is nowhere to write.
  if (config->hospital_code.empty()) {
    logger()->warn("Status reporter: hospital code not set, skipping");
    return;
  }
  // Stays empty when the history cannot be read, which report_fields tells apart from a history
  // with no backups.
  std::optional<BackupSummary> backups;
  if (auto records = sources.list_backups()) {
    backups = backup_summary_of(*records);
  } else {
    logger()->warn("Status reporter: failed to read backup history: {}", records.error().to_string());
  }
  const DaemonReport daemon = daemon_report_of(*config, uptime_seconds, port);
  // A failure does not end the report: the error is kept and becomes the detail of the unchecked
  // rows.
  auto services = sources.list_services();
  if (!services) logger()->warn("Status reporter: failed to get services: {}", services.error().to_string());

  auto client = fs::connect_firestore(*config);
  if (!client) {
    logger()->warn("Status reporter: Firestore unavailable: {}", client.error().to_string());
    return;
  }
  // The lambda lets each step return its own error, while all outcomes meet in one log line and
  // the audit copy after it.
  const Status pushed = [&]() -> Status {
    auto token = fs::firestore_bearer_token(*client);
    if (!token) return fail(token.error());
    auto path = fs::document_path({"hospital", config->hospital_code});
    if (!path) return fail(path.error());
    fs::Value rows;
    if (services) {
      rows = services_map(*services);
    } else {
      // Not listed: the services the record has are said to be unchecked, never dropped.
      auto record = fs::find_document(*client, *token, *path);
      // Writing now would replace the services map without knowing which names it held, so the
      // whole report is given up. A document that does not exist yet is no error and gives a null
      // `last` below.
      if (!record) {
        return fail(AppError::firestore_query(
            fmt::format("the services last reported could not be read: {}", record.error().to_string())));
      }
      // Either source may be unset, and calling an empty std::function throws.
      const auto known = [&](const auto& source) {
        return source ? source(*config) : std::vector<services::ServiceInfo>{};
      };
      rows = unlisted_services_map(*record ? fs::field((*record)->fields, "services") : nullptr,
                                   services.error().to_string(), known(sources.expected_services),
                                   known(sources.host_services));
    }
    // The time is taken once, so `last_reported` and `last_seen` in one report are equal.
    const auto write = report_fields(*snapshot, daemon, std::move(rows), backups, fs::now_text());
    return fs::patch_document(*client, *token, *path, write.fields, write.mask);
  }();
  if (pushed) {
    logger()->debug("Status reporter: status pushed");
  } else {
    logger()->warn("Status reporter: push failed: {}", pushed.error().to_string());
  }
  // Runs even when the push failed, but not after one of the early returns above.
  sources.sync_audit();
}

void status_reporter_loop(const daemon::JobContext& ctx, std::uint32_t interval_minutes, std::uint16_t port,
                          const StatusReportSources& sources) {
  // An interval of 0 turns the job off.
  if (interval_minutes == 0) return;
  // The uptime reported is measured from here on the job's own clock, so it counts from the start
  // of this loop.
  const auto started = ctx.clock().now();
  logger()->info("Status reporter started: every {}min", interval_minutes);
  daemon::PeriodicTimer timer(ctx, daemon::job_period(interval_minutes, std::chrono::minutes(1)));
  while (timer.tick()) {
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock().now() - started).count();
    // A failed report is only logged, and the next tick tries again from fresh readings.
    report_status(sources, static_cast<std::uint64_t>(uptime), port);
  }
}

}  // namespace zentrix::status_report
