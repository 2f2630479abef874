#pragma once

// Every name the program itself keeps in the base folder: its records (configuration,
// credentials, history, journals, offsets, marks, state files, locks, logs, the emergency
// stop script) and its folders. A file placed there from outside (a configuration file
// sent through the inbox) must never take one of these names: it would swap the
// credentials, the program a boot task starts, or a record the program trusts (a restore
// mark tells the operator the databases are half restored, a trials record steers the
// settling of an update). A new record or folder of the program's own in the base folder
// belongs on this list.

#include <string_view>

namespace zentrix::config {

inline constexpr std::string_view kOwnRecords[] = {
    // files
    "zentrix.toml", "gcs-credentials.json", "emergency-stop.sh", "emergency-stop.bat", "update_history.toml",
    "update_trials.json", "stopped-services.json", "shell_audit.toml", "audit.log", "audit.cloud-offset",
    "backups.toml", "daemon.log", "jre-manifest.json", "boot-task.json", "binlog-lan-state.json",
    "cloud-commands.json", "compose-up.log", "restore-in-progress.json", "backup-restore.lock", "watchdog_state.json",
    "infra-action.lock", "remembered-requests.json", "last-changes.json",
    // folders
    "env", "nginx", "jars", "jres", "logs", "brindle", "downloads", "backups", "run", "webview", "tls", "certs",
    "audit"};

// `name` (a file name, no folder) is one of kOwnRecords, or the lock ("<name>.lock"), a
// temporary file of an atomic write ("<name>.tmp-...") or a mark ("<name>.unkept...") of one.
[[nodiscard]] bool is_own_record(std::string_view name);

}  // namespace zentrix::config
