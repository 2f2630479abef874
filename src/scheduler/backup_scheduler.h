#pragma once

// The scheduled backups: daily at the configured local time, or every few hours.

#include <chrono>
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
// Returns whether it was refused because another backup or restore was running.
bool run_scheduled_backup(std::string_view backup_type, const RunBackupFn& run = {});

// How often, and for how long, a scheduled backup that met another backup or restore
// running tries again.
inline constexpr std::chrono::minutes kBusyRetryEvery{1};
inline constexpr std::chrono::hours kBusyRetryFor{1};

// A scheduled backup that meets another backup or restore (a restore of last night's
// backup, say) tries again each kBusyRetryEvery until that one has ended, for kBusyRetryFor
// at most; then the run is recorded as skipped in the history (backup::record_skipped_backup).
void run_scheduled_backup_when_free(const daemon::JobContext& ctx, std::string_view backup_type,
                                    const RunBackupFn& run = {});

// Runs until the daemon stops, or ends at once when the schedule is off, has neither a
// time nor an interval, or its time cannot be read. The next daily run is worked out
// again after each backup has finished.
void backup_scheduler_loop(const daemon::JobContext& ctx, const config::BackupSchedule& schedule,
                           const RunBackupFn& run = {});

}  // namespace zentrix::scheduler
