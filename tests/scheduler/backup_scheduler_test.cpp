#include "scheduler/backup_scheduler.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <stop_token>
#include <vector>

#include "backup/history.h"
#include "config/store.h"
#include "scheduler/daily_time.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_env.h"

namespace zentrix::scheduler {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Wall = system_clock::time_point;

// Central European rules spelled out, so no time zone data is needed: the clock jumps
// 02:00 → 03:00 on the last Sunday of March (29 March 2026) and 03:00 → 02:00 on the
// last Sunday of October (25 October 2026).
class CentralEurope {
 public:
  CentralEurope() { ::tzset(); }
  ~CentralEurope() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<test::ScopedEnv> env_{std::in_place, "TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

Wall utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(BackupTime, ParsesHourAndMinuteOnly) {
  struct Case {
    std::string text;
    std::optional<std::pair<unsigned, unsigned>> parsed;
  };
  const std::vector<Case> cases = {
      {"02:00", std::pair{2u, 0u}}, {"2:5", std::pair{2u, 5u}},   {"02:30:15", std::pair{2u, 30u}},
      {"23:59", std::pair{23u, 59u}}, {"24:00", std::nullopt},     {"12:60", std::nullopt},
      {"12", std::nullopt},           {"ab:cd", std::nullopt},     {" 02:00", std::nullopt},
      {"", std::nullopt},             {"02:", std::nullopt},       {":30", std::nullopt},
      {"-1:30", std::nullopt},        {"99999999999:00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_backup_time(c.text);
    ASSERT_EQ(got.has_value(), c.parsed.has_value()) << "'" << c.text << "'";
    if (got) EXPECT_EQ(std::pair(got->hour, got->minute), *c.parsed) << c.text;
  }
}

TEST(BackupTime, NextRunKeepsItsLocalTimeAcrossClockChanges) {
  CentralEurope tz;
  struct Case {
    const char* what;
    Wall now;
    DailyTime at;
    Wall next;
  };
  const std::vector<Case> cases = {
      {"30 s before today's time", utc(2026, 6, 9, 23, 59, 30), {2, 0}, utc(2026, 6, 10, 0, 0)},
      {"exactly at today's time", utc(2026, 6, 10, 0, 0), {2, 0}, utc(2026, 6, 11, 0, 0)},
      // 02:30 does not exist on 29 March: the first instant after the gap, 03:00 CEST.
      {"skipped by the spring change", utc(2026, 3, 28, 22, 0), {2, 30}, utc(2026, 3, 29, 1, 0)},
      // 02:30 happens twice on 25 October: the earlier one (CEST), once.
      {"repeated by the autumn change", utc(2026, 10, 24, 22, 0), {2, 30}, utc(2026, 10, 25, 0, 30)},
      {"after the earlier of the two", utc(2026, 10, 25, 0, 45), {2, 30}, utc(2026, 10, 26, 1, 30)},
      // 04:00 stays 04:00: 23 hours after the last run in spring, 25 in autumn.
      {"04:00 over the spring change", utc(2026, 3, 28, 3, 0), {4, 0}, utc(2026, 3, 29, 2, 0)},
      {"04:00 over the autumn change", utc(2026, 10, 24, 2, 0), {4, 0}, utc(2026, 10, 25, 3, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_daily_run(c.now, c.at), c.next) << c.what;
  }
  EXPECT_EQ(local_minute_text(utc(2026, 3, 29, 1, 0)), "2026-03-29 03:00");
}

// The manual clock with its wall time starting at a chosen instant.
class WallAt final : public daemon::JobClock {
 public:
  WallAt(test::ManualJobClock& inner, Wall start) : inner_(inner), shift_(start - inner.wall_now()) {}
  Instant now() const override { return inner_.now(); }
  Wall wall_now() const override { return inner_.wall_now() + shift_; }
  // The wall clock is set back (or forward), the steady clock goes on.
  void set_back(system_clock::duration by) { shift_ -= by; }
  bool sleep_until(Instant until, const std::stop_token& stop) const override {
    return inner_.sleep_until(until, stop);
  }

 private:
  test::ManualJobClock& inner_;
  system_clock::duration shift_;
};

struct Runs {
  std::vector<Wall> at;
  std::vector<backup::BackupType> types;
};

RunBackupFn recording(Runs& runs, const daemon::JobClock& clock) {
  return [&runs, &clock](backup::BackupType type) -> Result<backup::BackupResult> {
    runs.at.push_back(clock.wall_now());
    runs.types.push_back(type);
    return backup::BackupResult{true, "id-" + std::to_string(runs.at.size()), 12, 3};
  };
}

TEST(BackupScheduler, DailyRunsFallOnTheTimeItselfAndNotTwice) {
  CentralEurope tz;
  test::LogCapture log("daemon::scheduler");
  test::ManualJobClock manual;
  // Half a second into the 30 s before 02:00: waking after the whole seconds shown
  // would run the backup just before 02:00 and then again at 02:00.
  const Wall start = utc(2026, 6, 10, 0, 0) - 30s + 500ms;
  WallAt clock(manual, start);
  std::stop_source stop;
  manual.at(49h, [&] { stop.request_stop(); });
  daemon::JobContext ctx(stop.get_token(), clock);
  Runs runs;
  config::BackupSchedule schedule;  // enabled, 02:00, full
  backup_scheduler_loop(ctx, schedule, recording(runs, clock));

  EXPECT_EQ(runs.at, (std::vector<Wall>{utc(2026, 6, 10, 0, 0), utc(2026, 6, 11, 0, 0), utc(2026, 6, 12, 0, 0)}));
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, "Backup scheduler started: daily at 02:00, type=full"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "Backup scheduler: next backup at 2026-06-10 02:00 (in 0h 0m)"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "Backup scheduler: next backup at 2026-06-11 02:00 (in 24h 0m)"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "Backup scheduler: completed in 3s, size=12MB, id=id-1"), lines.end());
}

TEST(BackupScheduler, AWallClockSetBackDoesNotRunADailyTimeTwice) {
  CentralEurope tz;
  test::ManualJobClock manual;
  WallAt clock(manual, utc(2026, 6, 10, 0, 0) - 30s);
  std::stop_source stop;
  manual.at(30h, [&] { stop.request_stop(); });
  daemon::JobContext ctx(stop.get_token(), clock);
  Runs runs;
  const RunBackupFn record = recording(runs, clock);
  config::BackupSchedule schedule;  // enabled, 02:00, full
  backup_scheduler_loop(ctx, schedule, [&](backup::BackupType type) {
    auto result = record(type);
    // The 02:00 backup took 25 minutes, then a time server set the clock back an hour.
    if (runs.at.size() == 1) {
      manual.advance(25min);
      clock.set_back(1h);
    }
    return result;
  });
  EXPECT_EQ(runs.at, (std::vector<Wall>{utc(2026, 6, 10, 0, 0), utc(2026, 6, 11, 0, 0)}));

  // The rule alone: a time already run is skipped, whatever the clock says.
  const DailyTime two{2, 0};
  EXPECT_EQ(next_daily_run_after(utc(2026, 6, 9, 23, 30), two, utc(2026, 6, 10, 0, 0)), utc(2026, 6, 11, 0, 0));
  EXPECT_EQ(next_daily_run_after(utc(2026, 6, 9, 23, 30), two, std::nullopt), utc(2026, 6, 10, 0, 0));
  EXPECT_EQ(next_daily_run_after(utc(2026, 6, 10, 0, 30), two, utc(2026, 6, 10, 0, 0)), utc(2026, 6, 11, 0, 0));
}

TEST(BackupScheduler, EndsAtOnceWithoutAUsableSchedule) {
  struct Case {
    config::BackupSchedule schedule;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{.enabled = false}, "Backup scheduler disabled"},
      {{.backup_time = "24:00"}, "Backup scheduler: invalid backup_time '24:00', expected HH:MM"},
      {{.backup_time = ""}, "Backup scheduler: invalid backup_time '', expected HH:MM"},
      {{.interval_hours = 0, .backup_time = std::nullopt}, "Backup scheduler: no schedule configured"},
  };
  for (const auto& c : cases) {
    test::LogCapture log("daemon::scheduler");
    test::ManualJobClock clock;
    std::stop_source stop;
    daemon::JobContext ctx(stop.get_token(), clock);
    Runs runs;
    backup_scheduler_loop(ctx, c.schedule, recording(runs, clock));  // returns: no stop needed
    EXPECT_TRUE(runs.at.empty()) << c.line;
    EXPECT_EQ(clock.sleeps(), 0u) << c.line;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(BackupScheduler, IntervalRunsOneIntervalAfterStartAndOnlyPartialIsPartial) {
  test::ManualJobClock clock;
  std::stop_source stop;
  clock.at(19h, [&] { stop.request_stop(); });
  daemon::JobContext ctx(stop.get_token(), clock);
  Runs runs;
  const Wall started = clock.wall_now();
  backup_scheduler_loop(ctx, {.interval_hours = 6, .backup_type = "partial", .backup_time = std::nullopt},
                        recording(runs, clock));
  ASSERT_EQ(runs.at.size(), 3u);
  EXPECT_EQ(runs.at[0] - started, 6h);
  EXPECT_EQ(runs.at[2] - runs.at[0], 12h);
  EXPECT_EQ(runs.types[0], backup::BackupType::Partial);

  for (const auto* word : {"Partial", "full", "incremental", ""}) {
    EXPECT_EQ(scheduled_backup_type(word), backup::BackupType::Full) << word;
  }
}

// The largest intervals the setting allows ran ten backups back to back at the start
// (the period overflowed); they now wait far longer than the daemon runs.
TEST(BackupScheduler, TheLargestIntervalsRunNothingEarly) {
  for (const std::uint32_t hours : {2'562'048u, 4'294'967'295u}) {
    test::ManualJobClock clock;
    std::stop_source stop;
    clock.at(24h * 365 * 10, [&] { stop.request_stop(); });
    daemon::JobContext ctx(stop.get_token(), clock);
    Runs runs;
    const RunBackupFn record = recording(runs, clock);
    backup_scheduler_loop(ctx, {.interval_hours = hours, .backup_time = std::nullopt},
                          [&](backup::BackupType type) {
                            if (runs.at.size() >= 2) stop.request_stop();  // a run too early is enough to show
                            return record(type);
                          });
    EXPECT_TRUE(runs.at.empty()) << hours << ": " << runs.at.size() << " backups";
  }
}

TEST(BackupScheduler, AFailedBackupIsLoggedAndTheScheduleGoesOn) {
  test::LogCapture log("daemon::scheduler");
  run_scheduled_backup("full", [](backup::BackupType) -> Result<backup::BackupResult> {
    return fail(AppError::mysql_connection("refused"));
  });
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Backup scheduler: starting Full backup");
  EXPECT_TRUE(lines[1].starts_with("Backup scheduler: backup failed: ")) << lines[1];
}

// A scheduled backup that meets a restore running tries again each minute until the
// restore has ended; one that finds it still running after an hour is recorded as skipped
// in the history. Other failures are not tried again.
TEST(BackupScheduler, ARunThatMeetsARestoreTriesAgainAndIsRecordedWhenSkipped) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  const AppError busy = AppError::validation(
      "Cannot start the backup: another backup or restore is running on this server. Try again when it has finished.");
  struct Case {
    const char* what;
    int refusals;  // before the run goes through; -1: never
    AppError failure;
    std::size_t runs;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"a restore that ends within the hour", 3, busy, 4, false},
      {"a restore that runs on", -1, busy, 61, true},
      {"another failure", -1, AppError::mysql_connection("refused"), 1, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(backup::save_backup_history({}));
    test::ManualJobClock clock;
    std::stop_source stop;
    daemon::JobContext ctx(stop.get_token(), clock);
    std::vector<steady_clock::duration> at;
    run_scheduled_backup_when_free(ctx, "full", [&](backup::BackupType) -> Result<backup::BackupResult> {
      at.push_back(clock.now() - clock.start());
      if (c.refusals < 0 || static_cast<int>(at.size()) <= c.refusals) return fail(c.failure);
      return backup::BackupResult{true, "id", 1, 1};
    });
    ASSERT_EQ(at.size(), c.runs) << c.what;
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], minutes(i)) << c.what;
    auto history = backup::load_backup_history();
    ASSERT_TRUE(history);
    ASSERT_EQ(history->records.size(), c.skipped ? 1u : 0u) << c.what;
    if (c.skipped) {
      const auto& r = history->records[0];
      EXPECT_EQ(r.status, backup::BackupStatus::Failed);
      EXPECT_TRUE(r.id.starts_with("H1-")) << r.id;
      EXPECT_TRUE(r.error && r.error->starts_with("Scheduled backup skipped: another backup or restore was running on "
                                                  "this server from "))
          << r.error.value_or("");
      EXPECT_TRUE(r.error->ends_with(" for over an hour")) << *r.error;
    }
  }
}

}  // namespace
}  // namespace zentrix::scheduler
