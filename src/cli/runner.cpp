#include <variant>
#include <ostream>
#include <type_traits>

#include "cli/commands.h"
#include "cli/setup_commands.h"

namespace zentrix::cli {

int run_cli(const CliCommand& command, const Console& c) {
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
