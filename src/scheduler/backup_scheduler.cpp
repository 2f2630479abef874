/*
 * Runs backups on a schedule inside a daemon job. backup_scheduler_loop chooses between a daily
 * local time, handled by run_daily, and a period in hours; both hand each due run to
 * run_scheduled_backup_when_free, which repeats run_scheduled_backup while another backup or
 * restore holds the turn. The waits coded here run on the job's steady clock, while run times, log
 * texts and history entries use the wall clock.
 */
#include "scheduler/backup_scheduler.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "backup/turn.h"
#include "scheduler/daily_time.h"
#include "scheduler/logger.h"

namespace zentrix::scheduler {

backup::BackupType scheduled_backup_type(std::string_view text) {
  return text == "partial" ? backup::BackupType::Partial : backup::BackupType::Full;
}

// True means "try again" and comes only from a turn refusal. Success and any other failure both
// return false, so a broken backup is not repeated every minute. An empty `run` falls back to
// backup::run_backup.
bool run_scheduled_backup(std::string_view backup_type, const RunBackupFn& run) {
  const auto type = scheduled_backup_type(backup_type);
  logger()->info("Backup scheduler: starting {} backup", backup::backup_type_display(type));
  const auto result = run ? run(type) : backup::run_backup(type);
  if (result) {
    logger()->info("Backup scheduler: completed in {}s, size={}MB, id={}", result->duration_seconds, result->size_mb,
                   result->backup_id);
    return false;
  }
  logger()->error("Backup scheduler: backup failed: {}", result.error().to_string());
  return backup::is_turn_refusal(result.error());
}

void run_scheduled_backup_when_free(const daemon::JobContext& ctx, std::string_view backup_type,
                                    const RunBackupFn& run) {
  // The time limit is measured on the same clock as the sleeps, so a wall-clock correction neither
  // stretches nor shortens it. The wall time serves the message and the history entry, which carry
  // the time first asked for, not the time of giving up.
  const auto first = ctx.clock().now();
  const auto asked = ctx.clock().wall_now();
  while (run_scheduled_backup(backup_type, run)) {
    // Gives up when the next try would start more than an hour after the first. With instant
    // refusals the tries fall at minutes 0, 1, 2 and so on: at 59 the sum is 60, which is not over
    // 60, so one more try comes at 60, where 61 ends it.
    if (ctx.clock().now() + kBusyRetryEvery > first + kBusyRetryFor) {
      const std::string why = fmt::format(
          "Scheduled backup skipped: another backup or restore was running on this server from {} for over an hour",
          local_minute_text(asked));
      logger()->error("Backup scheduler: {}", why);
      if (auto recorded = backup::record_skipped_backup(scheduled_backup_type(backup_type),
                                                        base::SysTime(asked), why);
          !recorded) {
        logger()->error("Backup scheduler: the skipped run could not be recorded: {}", recorded.error().to_string());
      }
      return;
    }
    logger()->info("Backup scheduler: another backup or restore is running; trying again in {} minute(s)",
                   kBusyRetryEvery.count());
    if (!ctx.sleep_until(ctx.clock().now() + kBusyRetryEvery)) return;
  }
}

namespace {

void run_daily(const daemon::JobContext& ctx, const config::BackupSchedule& schedule, DailyTime at,
               const RunBackupFn& run) {
  const auto& clock = ctx.clock();
  std::optional<std::chrono::system_clock::time_point> last;  // the time of the run before
  for (;;) {
    const auto now = clock.wall_now();
    const auto next = next_daily_run_after(now, at, last);
    const auto until = next - now;
    // Serves only the log line: 19820 seconds show as 5h 30m.
    const auto wait = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(until).count());
    logger()->info("Backup scheduler: next backup at {} (in {}h {}m)", local_minute_text(next), wait / 3600,
                   (wait % 3600) / 60);
    // Wait for the instant itself rather than the whole seconds shown: woken a fraction
    // of a second early, a quick backup would end before its own time and the next run
    // would fall on the same time again.
    const auto sleep = std::max<std::chrono::steady_clock::duration>(
        std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::steady_clock::duration>(until));
    if (!ctx.sleep_until(clock.now() + sleep)) return;
    // Kept whatever the outcome of the backup, so a failed or skipped run is not taken up again
    // for the same time.
    last = next;
    run_scheduled_backup_when_free(ctx, schedule.backup_type, run);
  }
}

}  // namespace

void backup_scheduler_loop(const daemon::JobContext& ctx, const config::BackupSchedule& schedule,
                           const RunBackupFn& run) {
  if (!schedule.enabled) {
    logger()->info("Backup scheduler disabled");
    return;
  }
  // A daily time wins over interval_hours, and one that cannot be parsed ends the scheduler
  // instead of falling back to the interval.
  if (schedule.backup_time) {
    const auto at = parse_backup_time(*schedule.backup_time);
    if (!at) {
      logger()->error("Backup scheduler: invalid backup_time '{}', expected HH:MM", *schedule.backup_time);
      return;
    }
    logger()->info("Backup scheduler started: daily at {:02}:{:02}, type={}", at->hour, at->minute,
                   schedule.backup_type);
    run_daily(ctx, schedule, *at, run);
    return;
  }
  if (schedule.interval_hours == 0) {
    logger()->info("Backup scheduler: no schedule configured");
    return;
  }
  logger()->info("Backup scheduler started: every {}h, type={}", schedule.interval_hours, schedule.backup_type);
  daemon::PeriodicTimer timer(ctx, daemon::job_period(schedule.interval_hours, std::chrono::hours(1)));
  while (timer.tick()) run_scheduled_backup_when_free(ctx, schedule.backup_type, run);
}

}  // namespace zentrix::scheduler
