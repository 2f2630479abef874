// One backup or restore at a time, in this process and across processes: the second is
// refused at once with a text that says why; a point-in-time restore restoring its own
// base backup is not refused by itself. A restore cut off is said by its mark.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "backup/change_outcome.h"
#include "backup/pitr.h"
#include "backup/restore_mark.h"
#include "backup/restore.h"
#include "backup/run.h"
#include "backup/turn.h"
#include "config/store.h"
#include "os/file.h"
#include "os/process.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

constexpr const char* kBusy = "another backup or restore is running on this server. Try again when it has finished.";

template <class T>
std::string refusal_of(const Result<T>& result) {
  return result ? std::string("ran") : result.error().to_string();
}

TEST(BackupTurn, ASecondJobIsRefusedHereAndInOtherProcesses) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.mysql_password = "pw";
  });
  const auto lock_file = config::base_dir() / "backup-restore.lock";
  {
    auto first = BackupTurn::take("restore");
    ASSERT_TRUE(first) << first.error().to_string();
    // Another process finds the file locked.
    auto other = os::InterProcessLock::try_acquire_path(lock_file);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());

    // The same thread goes on: a restore inside its own turn runs (here: no such backup).
    auto nested = restore_from_backup("H1-missing");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind, ErrorKind::NotFound);

    // Other threads of this process are refused, whatever they start.
    auto jobs = std::async(std::launch::async, [] {
      return std::vector<std::string>{
          refusal_of(restore_from_backup("H1-missing")),
          refusal_of(run_backup(BackupType::Full)),
          refusal_of(restore_point_in_time(std::nullopt, "2026-03-05 14:00:00")),
      };
    });
    EXPECT_EQ(jobs.get(), (std::vector<std::string>{
                              std::string("Validation failed: Cannot start the restore: ") + kBusy,
                              std::string("Validation failed: Cannot start the backup: ") + kBusy,
                              std::string("Validation failed: Cannot start the point-in-time restore: ") + kBusy,
                          }));
  }
  // A refused backup records nothing.
  EXPECT_FALSE(std::filesystem::exists(backup_history_path()));

  // Held by another process (its own open of the file): this one is refused.
  {
    auto other = os::InterProcessLock::try_acquire_path(lock_file);
    ASSERT_TRUE(other && other->has_value());
    auto refused = BackupTurn::take("backup");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), std::string("Validation failed: Cannot start the backup: ") + kBusy);
  }
  // Free again once every holder has gone.
  auto again = BackupTurn::take("backup");
  EXPECT_TRUE(again);
}

// A restore cut off leaves its mark; what the kept outcomes hold beside it (no record of
// the restore: a full disk, a file that did not read and was written anew) must not hide it.
TEST(BackupOutcomes, ARestoreCutOffIsSaidByItsMarkWhateverTheRecordsHold) {
  const std::string mark = R"({"backup_id":"H1-1","started_at":"2026-12-18T02:02:51Z","state":"while it restored 1 table(s) of zelvdb"})";
  const std::string backup_only = R"({"backup":{"state":"done","subject":"H1-1","started_at":"2026-12-18T01:00:00Z","ended_at":"2026-12-18T01:01:00Z","detail":""}})";
  struct Case {
    const char* what;
    std::optional<std::string> outcomes;  // none: no file
    std::optional<std::string> mark;      // none: no mark; empty: a FIFO in its place
    std::vector<std::string> kinds;
    const char* said;  // in the restore's detail
    bool turn_held = false;  // a backup runs now
    ChangeState state = ChangeState::Interrupted;
    const char* subject = "";
  };
  const auto self = os::read_process(os::current_pid());
  ASSERT_TRUE(self);
  const std::string restore_live =
      R"({"restore":{"state":"running","subject":"H1-2","started_at":"2026-12-18T03:00:00Z","ended_at":"","detail":"","runner_pid":)" +
      std::to_string(os::current_pid()) + R"(,"runner_started_ns":)" + std::to_string(self->start_time.count()) + "}}";
  const std::string restore_failed =
      R"({"restore":{"state":"failed","subject":"H1-2","started_at":"2026-12-18T03:00:00Z","ended_at":"2026-12-18T03:00:01Z","detail":"Backup file not found"}})";
  const std::string restore_failed_unnamed =
      R"({"restore":{"state":"failed","subject":"","started_at":"2026-12-18T03:00:00Z","ended_at":"2026-12-18T03:00:01Z","detail":"Backup '' not found"}})";
  const std::string restore_failed_pitr =
      R"({"restore":{"state":"failed","subject":"to the point in time 2026-12-18 02:30:00","started_at":"2026-12-18T03:00:00Z","ended_at":"2026-12-18T03:00:01Z","detail":"Cannot connect to MySQL"}})";
  const std::string restore_running =
      R"({"restore":{"state":"running","subject":"H1-1","started_at":"2026-12-18T02:02:51Z","ended_at":"","detail":""}})";
  for (const Case& c : std::initializer_list<Case>{
           {"no record at all", std::nullopt, mark, {"restore"}, "restore of H1-1 was interrupted"},
           {"a backup's record alone", backup_only, mark, {"backup", "restore"}, "restore of H1-1 was interrupted"},
           {"a mark that does not read", backup_only, std::string(), {"backup", "restore"}, "does not read"},
           {"no mark", backup_only, std::nullopt, {"backup"}, ""},
           {"a record that still says running while a backup runs", restore_running, mark, {"restore"},
            "restore of H1-1 was interrupted", true},
           // Another restore runs now: an earlier one's mark does not make it interrupted.
           {"a restore that runs now, beside an earlier one's mark", restore_live, mark, {"restore"}, "", true,
            ChangeState::Running, "H1-2"},
           {"a later restore that failed, beside an earlier one's mark", restore_failed, mark, {"restore"},
            "restore of H1-1 was interrupted at 2026-12-18 02:02:51 UTC while it restored 1 table(s) of zelvdb; run it "
            "again (the last restore, of H1-2, failed: Backup file not found)"},
           {"a later restore of no backup that failed", restore_failed_unnamed, mark, {"restore"},
            "run it again (the last restore, of an unknown backup, failed: Backup '' not found)"},
           {"a later point-in-time restore that failed", restore_failed_pitr, mark, {"restore"},
            "run it again (the last restore, to the point in time 2026-12-18 02:30:00, failed: Cannot connect to "
            "MySQL)"},
       }) {
    SCOPED_TRACE(c.what);
    test::TempBaseDir base;
    if (c.outcomes) test::write_text(config::base_dir() / "last-changes.json", *c.outcomes);
    const auto mark_file = config::base_dir() / "restore-in-progress.json";
    if (c.mark && c.mark->empty()) ASSERT_EQ(::mkfifo(mark_file.c_str(), 0600), 0);
    else if (c.mark) test::write_text(mark_file, *c.mark);
    std::optional<BackupTurn> turn;
    if (c.turn_held) {
      auto taken = BackupTurn::take("backup");
      ASSERT_TRUE(taken) << taken.error().to_string();
      turn.emplace(std::move(*taken));
    }
    const auto outcomes = read_change_outcomes();
    std::vector<std::string> kinds;
    for (const auto& o : outcomes) kinds.push_back(o.kind);
    EXPECT_EQ(kinds, c.kinds);
    for (const auto& o : outcomes) {
      if (o.kind != "restore") continue;
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.subject, c.subject);
      EXPECT_NE(o.detail.find(c.said), std::string::npos) << o.detail;
    }
  }
}

// A restore cut off leaves the databases partly restored until one completes: a later
// restore's mark carries it, one that gives up having changed nothing gives it back, and
// one cut off while it had changed nothing is not carried on. The times are said as "T".
TEST(RestoreMarkLeft, TheDatabasesAreSaidAsEveryRestoreCutOffLeftThemUntilOneCompletes) {
  enum class End { CutOff, Completed, ChangedNothing };
  struct Run {
    const char* id;
    std::optional<RestoreMark::Changed> stage;  // none: cut off before its first stage
    End end;
    bool nested = false;  // the restore of a point-in-time restore's base backup
  };
  struct Case {
    const char* what;
    std::optional<std::string> left;  // the mark found; none: no mark, empty: a FIFO in its place
    std::vector<Run> runs;
    std::optional<std::string> said;  // none: no notice
    std::string ends = "";
  };
  const auto nested = [](std::size_t depth) {
    return R"({"backup_id":"H1-1","started_at":"2026-12-18T02:02:51Z","state":"while it restored 1 table(s) of zelvdb","x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  std::vector<Run> many;
  std::vector<std::string> many_ids;
  for (int n = 2; n <= 13; ++n) many_ids.push_back(fmt::format("H1-{}", n));
  for (const auto& id : many_ids) many.push_back({id.c_str(), RestoreMark::Changed::Perhaps, End::CutOff});
  const std::string a =
      R"({"backup_id":"H1-1","started_at":"2026-12-18T02:02:51Z","state":"while it restored 1 table(s) of zelvdb"})";
  const std::string a_said = "restore of H1-1 was interrupted at T while it restored 1 table(s) of zelvdb";
  const auto waited = RestoreMark::Changed::Nothing;
  const auto loaded = RestoreMark::Changed::Perhaps;
  const std::string b_waited =
      "restore of H1-2 was interrupted at T while it waited: no table had been dropped, the databases are as they were";
  for (const Case& c : std::initializer_list<Case>{
           {"a later restore cut off as it began", a, {{"H1-2", std::nullopt, End::CutOff}},
            "restore of H1-2 was interrupted at T: the databases may be partly restored (before it, " + a_said +
                "); run it again"},
           {"a later restore that gave up while it waited", a, {{"H1-2", waited, End::ChangedNothing}},
            a_said + "; run it again"},
           {"a later restore cut off while it waited", a, {{"H1-2", waited, End::CutOff}},
            b_waited + " (before it, " + a_said + "); run it again"},
           {"then another, cut off as it loaded", a, {{"H1-2", waited, End::CutOff}, {"H1-3", loaded, End::CutOff}},
            "restore of H1-3 was interrupted at T while it loaded (before it, " + a_said + "); run it again"},
           {"two cut off, then one that gave up", a,
            {{"H1-2", loaded, End::CutOff}, {"H1-3", waited, End::ChangedNothing}},
            "restore of H1-2 was interrupted at T while it loaded (before it, " + a_said + "); run it again"},
           {"three cut off", a, {{"H1-2", loaded, End::CutOff}, {"H1-3", loaded, End::CutOff}},
            "restore of H1-3 was interrupted at T while it loaded (before it, restore of H1-2 was interrupted at T "
            "while it loaded; before that, " + a_said + "); run it again"},
           {"a later restore that completed", a, {{"H1-2", loaded, End::Completed}}, std::nullopt},
           {"no mark, a restore that gave up", std::nullopt, {{"H1-2", waited, End::ChangedNothing}}, std::nullopt},
           {"a mark that is a FIFO", std::string(), {{"H1-2", waited, End::ChangedNothing}},
            "a restore was interrupted (its mark " + (std::string("BASE/restore-in-progress.json")) +
                " did not read: "},
           {"a mark that is not JSON", std::string("{{{"), {{"H1-2", waited, End::ChangedNothing}},
            "restore of an unknown backup was interrupted at an unknown time: the databases may be partly restored; "
            "run it again"},
           {"a point-in-time restore whose base restore gave up", a, {{"H1-2", waited, End::ChangedNothing, true}},
            a_said + "; run it again"},
           {"the same with no mark before it", std::nullopt, {{"H1-2", waited, End::ChangedNothing, true}},
            std::nullopt},
           {"a point-in-time restore cut off in its base restore", a, {{"H1-2", loaded, End::CutOff, true}},
            "restore of H1-2 was interrupted at T while it loaded (before it, " + a_said + "); run it again"},
           // Only the program's own fields are taken: nothing else in the file is copied.
           {"a mark with a field nested deep", nested(30000), {{"H1-2", loaded, End::CutOff}},
            "restore of H1-2 was interrupted at T while it loaded (before it, " + a_said + "); run it again"},
           {"a mark larger than a mark is", nested(40000), {{"H1-2", waited, End::ChangedNothing}},
            "a restore was interrupted (its mark BASE/restore-in-progress.json did not read: it is larger than 65536 "
            "bytes): the databases may be partly restored; run it again"},
           {"twelve cut off after it", a, many,
            "restore of H1-13 was interrupted at T while it loaded (before it, restore of H1-12 was interrupted at T "
            "while it loaded; before that, restore of H1-11",
            "; before that, restore of H1-3 was interrupted at T while it loaded; and 2 older restore(s) cut off); run "
            "it again"},
       }) {
    SCOPED_TRACE(c.what);
    test::TempBaseDir base;
    const auto mark_file = config::base_dir() / "restore-in-progress.json";
    if (c.left && c.left->empty()) ASSERT_EQ(::mkfifo(mark_file.c_str(), 0600), 0);
    else if (c.left) test::write_text(mark_file, *c.left);
    for (const Run& run : c.runs) {
      // A restore cut off runs in a child killed as it stands: nothing of it ends.
      const pid_t child = run.end == End::CutOff ? ::fork() : 0;
      ASSERT_GE(child, 0);
      if (child > 0) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        continue;
      }
      std::optional<RestoreMark> job;
      if (run.nested) job.emplace();
      RestoreMark mark;
      bool ran = static_cast<bool>(mark.write(run.id));
      if (ran && run.stage) {
        ran = static_cast<bool>(mark.stage(
            *run.stage == waited ? "while it waited: no table had been dropped, the databases are as they were"
                                 : "while it loaded",
            *run.stage));
      }
      if (run.end == End::CutOff) {
        if (ran) ::raise(SIGKILL);
        ::_exit(1);
      }
      ASSERT_TRUE(ran);
      if (run.end == End::Completed) mark.complete();
      if (run.end == End::ChangedNothing) mark.changed_nothing();
    }
    auto notice = interrupted_restore_notice();
    if (!c.said) {
      EXPECT_FALSE(notice) << *notice;
      continue;
    }
    ASSERT_TRUE(notice);
    std::string said = std::regex_replace(*notice, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)"), "T");
    said = std::regex_replace(said, std::regex(config::base_dir().string()), "BASE");
    EXPECT_TRUE(said.starts_with(*c.said)) << said;
    EXPECT_TRUE(said.ends_with(c.ends)) << said;
  }
}

}  // namespace
}  // namespace zentrix::backup
