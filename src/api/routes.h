/*
 * Gives the API's handlers one common signature, so that a table can hold them by route name; a
 * change to it has to reach every handler. A handler answers a failure with a reply as well, not
 * with a separate error value. Handlers such as api_services_start or api_put_performance read
 * their parameter or body first, call the operation in its own subsystem and pass the result to
 * the helpers of api/reply.h. A reply may also be unfinished, carrying a wait and a continuation,
 * as api_system returns it.
 */
#pragma once

// The handlers, one file per route group; api_handlers() lists them by route name.

#include "daemon/api.h"

namespace zentrix::api {

using daemon::ApiRequest;
using daemon::ApiResponse;
using daemon::DaemonApiState;

// Services, system view, memory plan and network checks.
ApiResponse api_services(const ApiRequest& request, const DaemonApiState& state);
// The service comes from the route's "name" parameter. The configuration is loaded first, and if
// that fails the service is not touched; start, stop and restart share this path and differ only
// in the operation called.
ApiResponse api_services_start(const ApiRequest& request, const DaemonApiState& state);
// {"name", "action"}: the host's database or the web server (File Server), started,
// stopped or restarted by the daemon; the operation's text as a JSON string.
ApiResponse api_infra_control(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_services_stop(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_services_restart(const ApiRequest& request, const DaemonApiState& state);
// Returns a pending reply: the time spent listing services counts towards the CPU sampling window,
// and only the rest is waited. With a window of 200 ms, a listing of 150 ms would leave 50, and
// one of 260 ms leaves 0, never a negative wait.
ApiResponse api_system(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_get_performance(const ApiRequest& request, const DaemonApiState& state);
// Nothing is saved until the body has passed as JSON, as performance settings, for known services
// and for allowed values, in that order. Success answers with a memory plan in the same JSON form
// as the GET.
ApiResponse api_put_performance(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_network(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_network_speedtest(const ApiRequest& request, const DaemonApiState& state);

// Logs.
ApiResponse api_services_logs(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_logs_sources(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_logs_files(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_logs_file(const ApiRequest& request, const DaemonApiState& state);

// Cloud alerts and the remote shell.
ApiResponse api_alerts(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_alerts_ack(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_exec(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_exec_history(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_exec_allowed(const ApiRequest& request, const DaemonApiState& state);

// Backups, restores and binary logs.
ApiResponse api_backup(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_backup_list(const ApiRequest& request, const DaemonApiState& state);
// The last backup's and the last restore's outcome: running, done, failed or interrupted.
ApiResponse api_changes(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_restore(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_restore_pitr(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_lan_binlog_ship(const ApiRequest& request, const DaemonApiState& state);

// Setup steps, seeding, report templates and the setup pages' views.
ApiResponse api_setup_prerequisites_check(const ApiRequest& request, const DaemonApiState& state);
// Ignores the request and reports only whether the step succeeded, as do the compose, images,
// services, env files, auth, backups and TLS steps.
ApiResponse api_setup_databases(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_compose(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_images(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_services_start(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_env_files(const ApiRequest& request, const DaemonApiState& state);
// Has three outcomes, like the seed-database and health-check steps: an error is a failure, an
// empty text is plain success, and any other text is success with that text as "warning".
ApiResponse api_setup_jars(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_native_services_start(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_init_auth(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_seed_database(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_health_check(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_backups(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_setup_tls(const ApiRequest& request, const DaemonApiState& state);
// Answers with the operation's text as a JSON string, not with {"ok": true}.
ApiResponse api_setup_reset(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_detect(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_prerequisites(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_deployment_mode(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_modules(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_templates_finalise(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_templates_updates(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_templates_apply(const ApiRequest& request, const DaemonApiState& state);
// An empty or unreadable body seeds both parts. {"db": true} seeds the databases only, since
// templates was left out; {"db": false} turns both off, because a part left out never comes on
// once the other is given.
ApiResponse api_seed(const ApiRequest& request, const DaemonApiState& state);
// Radiology is on unless the body says false; null, a missing key or an unreadable body all count
// as true.
ApiResponse api_seed_master_data(const ApiRequest& request, const DaemonApiState& state);

// Updates and JARs.
ApiResponse api_updates_check(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_updates_history(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_updates(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_rollback(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_pull(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_updates(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_update(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_rollback(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_apply(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_force_restart(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_check(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_manifest(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_holders(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_download(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_jars_discard(const ApiRequest& request, const DaemonApiState& state);

// Service tokens, the configuration, the backup schedule and the settings pull.
ApiResponse api_gcp_token(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_get_config(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_put_config(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_pull(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_get_backup_schedule(const ApiRequest& request, const DaemonApiState& state);
ApiResponse api_put_backup_schedule(const ApiRequest& request, const DaemonApiState& state);

}  // namespace zentrix::api
