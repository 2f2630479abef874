#pragma once

// The commands of the command line. Each returns its exit status (0 done, 1 failed after
// its report); the printing of each result is a function of its own, given the facts, so
// that what a command shows can be checked without the systems it asks.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/binlog.h"
#include "backup/history.h"
#include "backup/pitr.h"
#include "backup/run.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "commands/settings_pull.h"
#include "config/config.h"
#include "logs/logs.h"
#include "network/network_check.h"
#include "platform/boot_task.h"
#include "seed/seed.h"
#include "services/detection.h"
#include "services/jar_manifest.h"
#include "services/service_info.h"
#include "telemetry/telemetry.h"
#include "updates/jar_pull.h"
#include "updates/update_check.h"

namespace zentrix::cli {

// Runs one sub-command on the calling thread.
[[nodiscard]] int run_cli(const CliCommand& command, const Console& console);

// status, detect, version
struct StatusFacts {
  std::string hospital_code;
  std::optional<std::string> key_problem;  // set when the hospital key cannot be read
};
void print_status_header(const Console& c, const StatusFacts& facts);
void print_service_table(const Console& c, const std::vector<services::ServiceInfo>& rows);
// Under a table of rows: each row's detail (why it is in error, keeps restarting, ...), one a line.
void print_service_details(const Console& c, const std::vector<const services::ServiceInfo*>& rows);
void print_system_line(const Console& c, const telemetry::TelemetrySnapshot& snapshot);
void print_detection(const Console& c, const services::DetectionResult& result);
[[nodiscard]] int status_command(const Console& c);
[[nodiscard]] int detect_command(const Console& c, const DetectCmd& cmd);
[[nodiscard]] int version_command(const Console& c);

// The services `status`, `health` and the control commands work on. In docker mode with
// the engine down the host's own rows (its database) are still listed, and
// `engine_problem` says why the containers are not.
struct ServiceListing {
  std::vector<services::ServiceInfo> rows;
  std::optional<AppError> engine_problem;
};
[[nodiscard]] Result<ServiceListing> list_for_commands(const config::ZentrixConfig& config);
// The report that ends a command that saw only the host's rows: the engine's error and
// what became of the containers ("listed", "stopped", ...). Status 1.
[[nodiscard]] int engine_problem_report(const Console& c, const AppError& problem, std::string_view containers_were);

// start, stop, restart, logs, health
enum class ControlAction { start, stop, restart };
[[nodiscard]] int control_command(const Console& c, ControlAction action, const std::string& service);
// The "all" form over a given listing and operation: the row and the name it is
// controlled by → nothing, or the failure text shown on the row's line.
using ControlFn = std::function<std::expected<void, std::string>(const services::ServiceInfo& row, std::string_view name)>;
// A listing that left the containers out (`complete` false) never says that all services
// run or that none does.
[[nodiscard]] int control_all(const Console& c, ControlAction action, const config::ZentrixConfig& config,
                              const std::vector<services::ServiceInfo>& rows, const ControlFn& operation,
                              bool complete = true);
// One service by a name `status`, `health` or the "all" form shows for it: the name it is
// controlled by, or its listed name in any case ("Database", "mysql"). An unknown name is
// refused with the valid ones.
[[nodiscard]] int control_one(const Console& c, ControlAction action, const config::ZentrixConfig& config,
                              const std::vector<services::ServiceInfo>& rows, std::string_view service,
                              const ControlFn& operation);
// Seconds since the epoch for "1700000000", "2026-03-04T10:00:00" (UTC) or a duration
// back from `now` ("2h", "1d12h").
[[nodiscard]] std::expected<std::int64_t, std::string> parse_time_arg(std::string_view text, std::int64_t now);
[[nodiscard]] std::expected<std::int64_t, std::string> parse_time_arg(std::string_view text);
[[nodiscard]] int logs_command(const Console& c, const LogsCmd& cmd);
// With `engine_problem` the rows are the host's only: a name none of them has is answered
// with the engine's problem, and the whole set ends with it instead of a verdict.
[[nodiscard]] int print_health(const Console& c, const std::vector<services::ServiceInfo>& rows,
                               const std::optional<std::string>& service,
                               const std::optional<AppError>& engine_problem = std::nullopt);
[[nodiscard]] int health_command(const Console& c, const HealthCmd& cmd);

// backup, restore, binlog
// The line saying that a restore did not complete, when one did not (status, info and
// backup list show it).
void print_interrupted_restore(const Console& c);
// The last backup's and the last restore's outcome, the restore cut off in its own words.
void print_change_outcomes(const Console& c);
void print_backup_history(const Console& c, const std::vector<backup::BackupRecord>& records);
void print_binlog_status(const Console& c, const backup::BinlogStatus& status);
void print_binlog_ship(const Console& c, const backup::BinlogShipResult& result);
[[nodiscard]] int backup_command(const Console& c, const BackupArgs& args);
using AskFn = std::function<std::optional<bool>(std::string_view prompt)>;
// A yes/no question on the terminal, "No" when only Enter is pressed; none without a terminal.
[[nodiscard]] std::optional<bool> confirm_on_terminal(std::string_view prompt);
[[nodiscard]] int restore_command(const Console& c, const RestoreArgs& args, const AskFn& ask = confirm_on_terminal);
[[nodiscard]] int binlog_command(const Console& c, const BinlogArgs& args);

// info, pull, network
void print_info(const Console& c, const config::ZentrixConfig& config);
using commands::HospitalInfo;
void print_hospital_info(const Console& c, const HospitalInfo& info);
void print_network_status(const Console& c, const network::NetworkStatus& status);
void print_speed_test(const Console& c, const network::SpeedTestResult& result);
[[nodiscard]] int info_command(const Console& c);
[[nodiscard]] int pull_command(const Console& c);
[[nodiscard]] int network_command(const Console& c, const NetworkCmd& cmd);

// service, log-file
void print_system_service_status(const Console& c, const platform::SystemServiceStatus& status);
void print_log_sources(const Console& c, const std::vector<logs::LogSource>& sources);
void print_log_files(const Console& c, const std::vector<logs::LogFileInfo>& files);
void print_log_content(const Console& c, const logs::LogFileContent& content);
[[nodiscard]] std::string log_size_text(std::uint64_t bytes);
[[nodiscard]] int service_command(const Console& c, const ServiceArgs& args);
[[nodiscard]] int log_file_command(const Console& c, const LogFileArgs& args);

// pull-jars, jar-updates, update, rollback, jars, self-update
// The table and summary of a pull; false when any pull failed.
[[nodiscard]] bool print_pull_results(const Console& c, const updates::PullAllResult& result);
// The table and summary of the update checks; false when a check failed.
[[nodiscard]] bool print_jar_updates(const Console& c, const std::vector<updates::JarUpdateCheck>& checks);
void print_jar_manifest(const Console& c, std::string_view service, const services::JarManifest& manifest);
[[nodiscard]] std::vector<std::string> pull_jar_names(const std::string& services);
[[nodiscard]] int pull_jars_command(const Console& c, const PullJarsCmd& cmd);
[[nodiscard]] int jar_updates_command(const Console& c);
[[nodiscard]] int update_command(const Console& c, const UpdateCmd& cmd);
[[nodiscard]] int rollback_command(const Console& c, const RollbackCmd& cmd);
[[nodiscard]] int jars_command(const Console& c, const JarsArgs& args);
// The yes/no question: true for yes; nullopt when no terminal can answer it.
// A yes/no question on the terminal, "Yes" when only Enter is pressed; none without a terminal.
[[nodiscard]] std::optional<bool> ask_on_terminal(std::string_view prompt);
[[nodiscard]] int self_update_command(const Console& c, const SelfUpdateCmd& cmd, const AskFn& ask = ask_on_terminal);

// seed, seed-master-data
void print_seed_report(const Console& c, const seed::SeedReport& report);
[[nodiscard]] int seed_command(const Console& c, const SeedCmd& cmd);
[[nodiscard]] int seed_master_data_command(const Console& c, const SeedMasterDataCmd& cmd);

}  // namespace zentrix::cli
