#pragma once

// The handlers of the command table, one group per file. Each reads its arguments, calls
// one operation of a feature module and encodes its result (see contract.h).

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

// The answer of a row whose command this build does not have yet.
Outcome not_yet_available(Call& call);

// Service control, infra services, telemetry and image updates (service_commands.cpp).
Outcome start_service(Call& call);
Outcome stop_service(Call& call);
Outcome restart_service(Call& call);
Outcome control_infra_service(Call& call);
Outcome get_telemetry_snapshot(Call& call);
Outcome update_docker_service(Call& call);
Outcome rollback_docker_service(Call& call);

// Logs (log_commands.cpp).
Outcome get_container_logs(Call& call);
Outcome list_log_files(Call& call);
Outcome read_log_file(Call& call);
Outcome tail_log_stop(Call& call);

// Elevation (elevation_commands.cpp).
Outcome is_elevated(Call& call);

// system.cpp: services, memory plan, processes, host summary.
Outcome get_system_info(Call& call);
Outcome list_zelv_processes(Call& call);
Outcome kill_process_by_pid(Call& call);
Outcome get_performance_plan(Call& call);
Outcome save_performance_config(Call& call);
Outcome get_services(Call& call);

// backup.cpp: backups now and restores.
Outcome start_backup(Call& call);
Outcome restore_backup(Call& call);
Outcome restore_pitr(Call& call);

// daemon_service.cpp: the daemon's boot task and status.
Outcome get_daemon_status(Call& call);
Outcome install_daemon_service(Call& call);
Outcome uninstall_daemon_service(Call& call);
Outcome start_daemon(Call& call);
Outcome stop_daemon(Call& call);
Outcome restart_daemon(Call& call);

// Native JARs, releases and self-update (release_, jar_, native_update_, self_update_commands.cpp).
Outcome list_service_versions(Call& call);
Outcome download_service_jar(Call& call);
Outcome check_zentrix_update(Call& call);
Outcome get_update_history(Call& call);
Outcome get_jar_manifest(Call& call);
Outcome get_staged_update(Call& call);
Outcome discard_service_update(Call& call);
Outcome list_locking_processes(Call& call);
Outcome get_deployment_mode(Call& call);
Outcome pull_single_jar(Call& call);
Outcome pull_jars(Call& call);
Outcome setup_pull_jars(Call& call);
Outcome check_jar_updates(Call& call);
Outcome check_service_update(Call& call);
Outcome update_native_service(Call& call);
Outcome download_service_update(Call& call);
Outcome apply_service_update(Call& call);
Outcome rollback_native_service(Call& call);
Outcome rollback_native_service_to(Call& call);
Outcome force_free_and_restart(Call& call);
Outcome check_service_updates(Call& call);
Outcome download_zentrix_update(Call& call);
Outcome download_and_install_zentrix_update(Call& call);

}  // namespace zentrix::gui_commands
