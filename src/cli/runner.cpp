#include <variant>
#include <ostream>
#include <type_traits>

#include "cli/commands.h"
#include "cli/setup_commands.h"
#include "config/store.h"

namespace zentrix::cli {

namespace {

// The commands that work on this server's settings. A zentrix.toml that does not read
// is reported for them before anything runs, naming the file: taken as the defaults it
// would show an "Unconfigured" server, an unset hospital code, or the wrong services.
// The others read no settings, or must work on a broken file (the boot task's stop and
// status, the log files, the program's own update) and say what they could not use.
bool uses_configuration(const CliCommand& command) {
  return !std::holds_alternative<VersionCmd>(command) && !std::holds_alternative<NetworkCmd>(command) &&
         !std::holds_alternative<ServiceArgs>(command) && !std::holds_alternative<LogFileArgs>(command) &&
         !std::holds_alternative<SelfUpdateCmd>(command) && !std::holds_alternative<SetupCmd>(command) &&
         !std::holds_alternative<SyncCmd>(command) && !std::holds_alternative<DaemonCmd>(command);
}

}  // namespace

int run_cli(const CliCommand& command, const Console& c) {
  if (uses_configuration(command)) {
    if (auto config = config::load_config(); !config) return c.error_text(config::config_load_failure(config.error()));
  }
  return std::visit(
      [&](const auto& cmd) -> int {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, DetectCmd>) return detect_command(c, cmd);
        else if constexpr (std::is_same_v<T, StatusCmd>) return status_command(c);
        else if constexpr (std::is_same_v<T, StartCmd>) return control_command(c, ControlAction::start, cmd.service);
        else if constexpr (std::is_same_v<T, StopCmd>) return control_command(c, ControlAction::stop, cmd.service);
        else if constexpr (std::is_same_v<T, RestartCmd>) return control_command(c, ControlAction::restart, cmd.service);
        else if constexpr (std::is_same_v<T, LogsCmd>) return logs_command(c, cmd);
        else if constexpr (std::is_same_v<T, HealthCmd>) return health_command(c, cmd);
        else if constexpr (std::is_same_v<T, BackupArgs>) return backup_command(c, cmd);
        else if constexpr (std::is_same_v<T, RestoreArgs>) return restore_command(c, cmd);
        else if constexpr (std::is_same_v<T, BinlogArgs>) return binlog_command(c, cmd);
        else if constexpr (std::is_same_v<T, InfoCmd>) return info_command(c);
        else if constexpr (std::is_same_v<T, VersionCmd>) return version_command(c);
        else if constexpr (std::is_same_v<T, ServiceArgs>) return service_command(c, cmd);
        else if constexpr (std::is_same_v<T, LogFileArgs>) return log_file_command(c, cmd);
        else if constexpr (std::is_same_v<T, NetworkCmd>) return network_command(c, cmd);
        else if constexpr (std::is_same_v<T, PullCmd>) return pull_command(c);
        else if constexpr (std::is_same_v<T, PullJarsCmd>) return pull_jars_command(c, cmd);
        else if constexpr (std::is_same_v<T, JarUpdatesCmd>) return jar_updates_command(c);
        else if constexpr (std::is_same_v<T, UpdateCmd>) return update_command(c, cmd);
        else if constexpr (std::is_same_v<T, RollbackCmd>) return rollback_command(c, cmd);
        else if constexpr (std::is_same_v<T, JarsArgs>) return jars_command(c, cmd);
        else if constexpr (std::is_same_v<T, SeedCmd>) return seed_command(c, cmd);
        else if constexpr (std::is_same_v<T, SeedMasterDataCmd>) return seed_master_data_command(c, cmd);
        else if constexpr (std::is_same_v<T, SetupCmd>) return run_setup_command(true, cmd.connect_only);
        else if constexpr (std::is_same_v<T, SyncCmd>) return run_sync_command();
        else if constexpr (std::is_same_v<T, SelfUpdateCmd>) return self_update_command(c, cmd);
        else {
          static_assert(std::is_same_v<T, DaemonCmd>);
          return c.error(AppError::internal("the daemon is started by the process entry, not by the command runner"));
        }
      },
      command);
}

}  // namespace zentrix::cli
