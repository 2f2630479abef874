/*
 * Builds the table that ties each handler name to the function that answers it and, where given,
 * to the lane it runs in and the way its answer is shared. A request does not pass through this
 * code: the daemon frame takes the finished table, finds the handler by name and calls it with the
 * request and the daemon's state. The handlers themselves live in the route sources and are
 * declared in `api/routes.h`. A new route therefore needs its function declared there, an entry
 * here, and the same name in the route table.
 */
#include "api/handlers.h"

#include "api/routes.h"

namespace zentrix::api {

// Returns a table by value and runs no handler while building it. The compiler catches a
// misspelled function, but not a misspelled name string, which would simply fail to match the
// route table.
daemon::RouteHandlers api_handlers() {
  using daemon::Answer;
  using daemon::Lane;
  // An entry with two members leaves lane and answer to the defaults of the entry type.
  // `Answer::SharedWhileRunning` is set for `api_services` and `api_system` alone; handlers that
  // act on a request body, such as `api_put_config`, leave it out. The lane follows the work, not
  // the subject: `api_backup` holds its request until the backup ends and is `Long`, while
  // `api_backup_list` only reads records and names no lane. `api_exec` is the one entry on
  // `Shell`.
  return {
      {"api_services", api_services, Lane::Short, Answer::SharedWhileRunning},
      {"api_services_start", api_services_start},
      {"api_services_stop", api_services_stop},
      {"api_services_restart", api_services_restart},
      {"api_services_logs", api_services_logs},
      {"api_infra_control", api_infra_control, Lane::Long},
      {"api_system", api_system, Lane::Short, Answer::SharedWhileRunning},
      {"api_get_performance", api_get_performance},
      {"api_put_performance", api_put_performance},
      {"api_backup", api_backup, Lane::Long},
      {"api_backup_list", api_backup_list},
      {"api_updates_check", api_updates_check, Lane::Long},
      {"api_updates_history", api_updates_history},
      {"api_updates", api_updates, Lane::Long},
      {"api_rollback", api_rollback, Lane::Long},
      {"api_exec", api_exec, Lane::Shell},
      {"api_exec_history", api_exec_history},
      {"api_exec_allowed", api_exec_allowed},
      // These wait on the cloud: a cloud that hangs holds their lane, not the local routes'.
      {"api_alerts", api_alerts, Lane::Cloud},
      {"api_alerts_ack", api_alerts_ack, Lane::Cloud},
      {"api_restore", api_restore, Lane::Long},
      {"api_restore_pitr", api_restore_pitr, Lane::Long},
      {"api_logs_sources", api_logs_sources},
      {"api_logs_files", api_logs_files},
      {"api_logs_file", api_logs_file},
      {"api_network", api_network, Lane::Long},
      {"api_network_speedtest", api_network_speedtest, Lane::Long},
      {"api_setup_prerequisites_check", api_setup_prerequisites_check, Lane::Long},
      {"api_setup_databases", api_setup_databases, Lane::Long},
      {"api_setup_compose", api_setup_compose, Lane::Long},
      {"api_setup_images", api_setup_images, Lane::Long},
      {"api_setup_services_start", api_setup_services_start, Lane::Long},
      {"api_setup_env_files", api_setup_env_files, Lane::Long},
      {"api_setup_jars", api_setup_jars, Lane::Long},
      {"api_setup_native_services_start", api_setup_native_services_start, Lane::Long},
      {"api_setup_init_auth", api_setup_init_auth, Lane::Long},
      {"api_setup_seed_database", api_setup_seed_database, Lane::Long},
      {"api_setup_health_check", api_setup_health_check, Lane::Long},
      {"api_setup_backups", api_setup_backups, Lane::Long},
      {"api_setup_tls", api_setup_tls, Lane::Long},
      {"api_setup_reset", api_setup_reset, Lane::Long},
      {"api_detect", api_detect, Lane::Long},
      {"api_prerequisites", api_prerequisites, Lane::Long},
      {"api_deployment_mode", api_deployment_mode, Lane::Long},
      {"api_modules", api_modules, Lane::Long},
      {"api_templates_finalise", api_templates_finalise, Lane::Long},
      {"api_templates_updates", api_templates_updates, Lane::Long},
      {"api_templates_apply", api_templates_apply, Lane::Long},
      {"api_seed", api_seed, Lane::Long},
      {"api_seed_master_data", api_seed_master_data, Lane::Long},
      {"api_jars_pull", api_jars_pull, Lane::Long},
      {"api_jars_updates", api_jars_updates, Lane::Long},
      {"api_jars_update", api_jars_update, Lane::Long},
      {"api_jars_rollback", api_jars_rollback, Lane::Long},
      {"api_jars_apply", api_jars_apply, Lane::Long},
      {"api_jars_force_restart", api_jars_force_restart, Lane::Long},
      {"api_jars_check", api_jars_check, Lane::Long},
      {"api_jars_manifest", api_jars_manifest},
      {"api_jars_holders", api_jars_holders},
      {"api_jars_download", api_jars_download, Lane::Long},
      {"api_jars_discard", api_jars_discard, Lane::Long},
      {"api_lan_binlog_ship", api_lan_binlog_ship, Lane::Long},
      // A backup or a download never delays a token or a settings change.
      {"api_gcp_token", api_gcp_token, Lane::Short},
      {"api_get_config", api_get_config, Lane::Short},
      {"api_put_config", api_put_config, Lane::Short},
      {"api_pull", api_pull, Lane::Cloud},
      {"api_get_backup_schedule", api_get_backup_schedule, Lane::Short},
      {"api_put_backup_schedule", api_put_backup_schedule, Lane::Short},
  };
}

}  // namespace zentrix::api
