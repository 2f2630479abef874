#pragma once

// The scheduled backups: daily at the configured local time, or every few hours.

#include <functional>
#include <string_view>

#include "backup/run.h"
#include "config/config.h"
#include "daemon/runtime.h"

namespace zentrix::scheduler {

using RunBackupFn = std::function<Result<backup::BackupResult>(backup::BackupType)>;

// Only "partial", exactly, asks for a partial backup; every other word is a full one.
[[nodiscard]] backup::BackupType scheduled_backup_type(std::string_view text);

// One scheduled backup and its log lines; a failure is logged and left to the next run.
void run_scheduled_backup(std::string_view backup_type, const RunBackupFn& run = {});

// Runs until the daemon stops, or ends at once when the schedule is off, has neither a
// time nor an interval, or its time cannot be read. The next daily run is worked out
// again after each backup has finished.
void backup_scheduler_loop(const daemon::JobContext& ctx, const config::BackupSchedule& schedule,
                           const RunBackupFn& run = {});

}  // namespace zentrix::scheduler
