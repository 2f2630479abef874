#pragma once

// The handlers of the command table, one group per file. Each reads its arguments, calls
// one operation of a feature module and encodes its result (see contract.h).

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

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
Outcome get_log_sources(Call& call);
Outcome read_daemon_log(Call& call);
Outcome get_infra_log(Call& call);
Outcome tail_log_start(Call& call);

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

// Cloud record, shell, backup history and LAN, inbox (cloud.cpp, shell.cpp, backup.cpp, messaging.cpp).
Outcome get_alerts(Call& call);
Outcome acknowledge_alert(Call& call);
Outcome get_command_activity(Call& call);
Outcome send_status_heartbeat(Call& call);
Outcome process_pending_commands(Call& call);
Outcome upload_compose_to_cloud(Call& call);
Outcome upload_env_files_to_cloud(Call& call);
Outcome get_allowed_shell_commands(Call& call);
Outcome get_shell_audit_log(Call& call);
Outcome execute_shell_command(Call& call);
Outcome get_backup_history(Call& call);
Outcome get_change_outcomes(Call& call);
Outcome get_binlog_status(Call& call);
Outcome ship_binlogs_lan(Call& call);
Outcome validate_lan_path(Call& call);
Outcome get_messages(Call& call);
Outcome get_unread_count(Call& call);
Outcome mark_message_read(Call& call);
Outcome download_attachment(Call& call);
Outcome apply_config_file(Call& call);
Outcome install_certificate(Call& call);

// compose_commands.cpp: the local names' status and the compose deployment's templates.
Outcome get_live_at_status(Call& call);
Outcome download_compose_template(Call& call);
Outcome get_compose_content(Call& call);
Outcome substitute_compose_variables(Call& call);
Outcome save_compose_content(Call& call);
Outcome get_service_modules(Call& call);
Outcome assemble_compose_file(Call& call);
Outcome download_env_templates(Call& call);
Outcome apply_template_updates(Call& call);

// credential_commands.cpp: the service-account key, the clock, the databases, page errors.
Outcome save_credentials_content(Call& call);
Outcome import_credentials_file(Call& call);
Outcome check_credentials_file(Call& call);
Outcome check_system_clock(Call& call);
Outcome setup_create_databases(Call& call);
Outcome log_error(Call& call);

// setup_step_commands.cpp: the setup steps and the host prerequisites.
Outcome check_prerequisites(Call& call);
Outcome download_prerequisites_to_downloads(Call& call);
Outcome install_prerequisites(Call& call);
Outcome setup_check_prerequisites(Call& call);
Outcome setup_generate_config(Call& call);
Outcome setup_health_check(Call& call);
Outcome setup_pull_images(Call& call);
Outcome setup_start_services(Call& call);
Outcome setup_configure_backups(Call& call);
Outcome setup_install_daemon(Call& call);
Outcome setup_generate_env_files(Call& call);
Outcome setup_init_auth(Call& call);
Outcome setup_reset(Call& call);
Outcome setup_tls(Call& call);
Outcome setup_seed_database(Call& call);
Outcome setup_start_native_services(Call& call);
Outcome seed_data(Call& call);
Outcome finalise_templates(Call& call);

// setup_commands.cpp: what is already on the server, the env files, the radiology
// catalogue, the report templates' updates, the elevated restart, the auth service's
// reload and the local domain.
Outcome detect_existing_setup(Call& call);
Outcome detect_environment(Call& call);
Outcome apply_detected_environment(Call& call);
Outcome get_env_files(Call& call);
Outcome save_env_file(Call& call);
Outcome seed_master_data(Call& call);
Outcome check_template_updates(Call& call);
Outcome restart_as_admin(Call& call);
Outcome auth_config_refresh(Call& call);
Outcome setup_local_domain(Call& call);

// Network checks (network_commands.cpp).
Outcome check_network(Call& call);
Outcome run_speed_test(Call& call);

// The auth service's configuration table (auth_config_commands.cpp).
Outcome auth_config_list(Call& call);
Outcome auth_config_update(Call& call);
Outcome auth_config_delete(Call& call);

// Certificate status and the HTTPS texts (tls_commands.cpp).
Outcome get_tls_status(Call& call);
Outcome generate_nginx_https_config(Call& call);
Outcome generate_client_setup_script(Call& call);

// config.cpp: the configuration, the cloud sync stamp and the settings pull.
Outcome get_config(Call& call);
Outcome save_config(Call& call);
Outcome mark_setup_completed(Call& call);
Outcome sync_config_to_cloud(Call& call);
Outcome get_sync_status(Call& call);
Outcome pull_settings(Call& call);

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
