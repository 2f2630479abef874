/*
 * Checks that the host has what the deployment mode needs, then creates the service databases and
 * the shared queue tables through the mysql client. The functions that pick missing or stopped
 * prerequisites and build the SQL work without touching the host; the two setup_ steps load the
 * config, call them and turn failures into texts. The database script must run before the queue
 * script, which writes into the zelv_shared schema. Both use IF NOT EXISTS, so the step can be
 * repeated after a partial failure.
 */
#include "commands/setup_steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "backup/mysql_access.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/store.h"
#include "infra/infra.h"
#include "os/net.h"
#include "os/subprocess.h"
#include "commands/logger.h"

namespace zentrix::commands {

namespace {

// A server that does not answer within this long is taken as not running, so that the
// step says so at once instead of the client waiting for its own time-out.
constexpr std::chrono::milliseconds kMysqlProbeTimeout{1200};

// Proves only that something accepts a TCP connection on the port, not that the login works. A
// host name that does not resolve also counts as not listening, and only the first address is
// tried.
bool mysql_listens(const config::ZentrixConfig& config) {
  const auto address = os::resolve_first_address(config.mysql_host);
  if (!address) return false;
  return os::tcp_connect_time(*address, config.mysql_port, kMysqlProbeTimeout).has_value();
}

// Has three outcomes: not started (start_error is set), started but failed (stderr_text is set),
// and ok. Read started first, since ok is also false when nothing ran.
struct ClientRun {
  bool started = false;
  std::string start_error;  // when not started
  bool ok = false;
  std::string stderr_text;  // trimmed, when it failed
};

ClientRun run_mysql(const std::string& program, const config::ZentrixConfig& config, const std::string& script,
                    std::string description) {
  os::Command command;
  command.description = std::move(description);
  ClientRun run;
  auto argv = backup::local_tool_argv(program, config);
  if (!argv) {
    run.start_error = argv.error().message;
    return run;
  }
  command.argv = *std::move(argv);
  // With -e the client runs the statements and exits instead of opening a prompt.
  command.argv.emplace_back("-e");
  command.argv.push_back(script);
  backup::set_mysql_pwd(command, config.mysql_password);
  auto out = os::run_command(command);
  if (!out) {
    run.start_error = out.error().message;
    return run;
  }
  run.started = true;
  run.ok = out->success();
  if (!run.ok) run.stderr_text = std::string(base::trim(base::to_valid_utf8(out->stderr_text)));
  return run;
}

}  // namespace

// Native mode does without Docker and Compose, so their absence is not reported there; any other
// row that is not installed counts in both modes. The names are compared exactly with those the
// probe gives.
std::vector<std::string> missing_prerequisites(const std::vector<infra::PrerequisiteStatus>& rows,
                                               config::DeploymentMode mode) {
  std::vector<std::string> missing;
  for (const auto& row : rows) {
    if (row.installed) continue;
    if (mode == config::DeploymentMode::Native && (row.name == "Docker" || row.name == "Docker Compose")) continue;
    missing.push_back(row.name);
  }
  return missing;
}

// Answers for the first stopped row that matters, so with Docker and MySQL both down in docker
// mode only the first listed is named. A stopped Docker is passed over in native mode.
std::optional<std::string> stopped_prerequisite_text(const std::vector<infra::PrerequisiteStatus>& rows,
                                                     config::DeploymentMode mode) {
  for (const auto& row : rows) {
    if (!infra::installed_but_stopped(row)) continue;
    if (row.name == "Docker" && mode == config::DeploymentMode::Docker) {
      return "Docker is installed but not running. Start it (systemctl start docker), then retry.";
    }
    if (row.name == "MySQL") return fmt::format("{} Then retry.", row.detail.value_or("MySQL is installed but not running."));
  }
  return std::nullopt;
}

// Puts a line break between statements but none after the last. A database that already exists
// keeps its own character set, as IF NOT EXISTS skips the whole statement.
std::string database_creation_script() {
  std::string script;
  for (std::string_view name : kServiceDatabases) {
    if (!script.empty()) script += '\n';
    script += fmt::format("CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;", name);
  }
  return script;
}

// The archive and dead tables copy the columns and indexes of queue_message through LIKE, so that
// table must be created first. A column changed here does not reach tables that already exist. The
// order of idx_claim suits a lookup that fixes queue_name and status and takes a range of
// available_at.
std::string queue_tables_script() {
  return "CREATE TABLE IF NOT EXISTS `zelv_shared`.`queue_message` ("
         "`id` BIGINT NOT NULL AUTO_INCREMENT, "
         "`queue_name` VARCHAR(80) NOT NULL, "
         "`payload_json` MEDIUMTEXT NOT NULL, "
         "`payload_class` VARCHAR(255) NOT NULL, "
         "`headers_json` VARCHAR(1024) NULL, "
         "`producer_svc` VARCHAR(40) NOT NULL, "
         "`created_at` DATETIME(3) NOT NULL, "
         "`available_at` DATETIME(3) NOT NULL, "
         "`lease_until` DATETIME(3) NULL, "
         "`lease_owner` VARCHAR(64) NULL, "
         "`attempts` SMALLINT NOT NULL DEFAULT 0, "
         "`status` ENUM('PENDING','IN_FLIGHT','DONE','DEAD') NOT NULL DEFAULT 'PENDING', "
         "`last_error` VARCHAR(2000) NULL, "
         "PRIMARY KEY (`id`), "
         "KEY `idx_claim` (`queue_name`, `status`, `available_at`), "
         "KEY `idx_gc` (`status`, `created_at`)"
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;"
         "CREATE TABLE IF NOT EXISTS `zelv_shared`.`queue_message_archive` LIKE `zelv_shared`.`queue_message`;"
         "CREATE TABLE IF NOT EXISTS `zelv_shared`.`queue_dead` LIKE `zelv_shared`.`queue_message`;";
}

StepResult setup_check_prerequisites() {
  logger()->info("Setup: checking prerequisites");
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  const auto rows = infra::probe_prerequisites();
  const auto missing = missing_prerequisites(rows, cfg->deployment_mode);
  // Missing programs are reported before stopped ones, since something has to be installed before
  // it can be started.
  if (!missing.empty()) {
    return std::unexpected(
        fmt::format("Missing prerequisites: {}. Install them before proceeding.", fmt::join(missing, ", ")));
  }
  if (const auto stopped = stopped_prerequisite_text(rows, cfg->deployment_mode)) return std::unexpected(*stopped);
  logger()->info("Setup: all prerequisites met");
  return {};
}

StepResult setup_create_databases() {
  logger()->info("Setup: creating MySQL databases");
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  if (cfg->mysql_password.empty()) return std::unexpected("MySQL password not configured. Set it in Settings first.");
  const std::string script = database_creation_script();
  const auto program = infra::find_mysql_client();
  if (!program) return std::unexpected("MySQL client not found. Add mysql to PATH or install MySQL.");
  // Comes after the password and client checks, which need no network, and before the client runs,
  // so a stopped server gets a text that says what to do.
  if (!mysql_listens(*cfg)) {
    return std::unexpected(fmt::format(
        "MySQL is not running on {}:{}. Run the \"Install Prerequisites\" step (it initializes and starts MySQL), "
        "or start the MySQL service, then retry.",
        cfg->mysql_host, cfg->mysql_port));
  }

  const ClientRun databases = run_mysql(*program, *cfg, script, "Create the service databases");
  if (!databases.started) return std::unexpected(fmt::format("Failed to run mysql: {}", databases.start_error));
  if (!databases.ok) return std::unexpected(fmt::format("Database creation failed: {}", databases.stderr_text));
  logger()->info("Setup: created {} databases", std::size(kServiceDatabases));

  // A failure here leaves the databases in place; the next run passes over them and tries the
  // tables again.
  const ClientRun queue = run_mysql(*program, *cfg, queue_tables_script(), "Create the shared queue tables");
  if (!queue.started) return std::unexpected(fmt::format("Failed to apply zelv_shared queue DDL: {}", queue.start_error));
  if (!queue.ok) return std::unexpected(fmt::format("zelv_shared queue DDL failed: {}", queue.stderr_text));
  logger()->info("Setup: applied queue DDL to zelv_shared");
  return {};
}

}  // namespace zentrix::commands
