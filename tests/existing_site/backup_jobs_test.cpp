/*
 * Checks how existing backup jobs are found in cron files and systemd timers and reduced to a
 * source, an hour and a minute. The parsers for cron fields, job text and timer lines are tested
 * on their own first. The full search then runs over a temporary root with a fake systemctl on
 * PATH, which keeps the machine's own jobs out of the result.
 */
#include "existing_site/backup_jobs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zentrix::existing_site {
namespace {

using test::write_text;
namespace fs = std::filesystem;

TEST(CronField, CommaListsOfPlainNumbersBelowTheBound) {
  using V = std::vector<std::uint32_t>;
  // The bound is exclusive: with 24, "23" passes and "24" does not. One bad item rejects the whole
  // field, so "1," fails on its empty last item. 4294967296 is one more than 32 bits can hold and
  // would wrap to 0, a valid minute, if overflow went unnoticed.
  const struct {
    const char* field;
    std::uint32_t bound;
    std::optional<V> values;
  } cases[] = {
      {"30", 60, V{30}}, {"2,14", 24, V{2, 14}}, {"+5", 60, V{5}},     {"0", 24, V{0}},
      {"23", 24, V{23}}, {"24", 24, std::nullopt}, {"25", 24, std::nullopt}, {"*", 60, std::nullopt},
      {"*/15", 60, std::nullopt}, {"1-5", 24, std::nullopt}, {"1,", 24, std::nullopt}, {"", 60, std::nullopt},
      {"4294967296", 60, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cron_field(c.field, c.bound), c.values) << c.field;
}

TEST(BackupJobText, BackupOrDumpInAnyCase) {
  EXPECT_TRUE(looks_like_backup_job("0 2 * * * root /opt/Nightly-BACKUP.sh"));
  // The match is on part of a word, so "mysqldump" counts through "dump".
  EXPECT_TRUE(looks_like_backup_job("0 2 * * * root mysqldump --all-databases"));
  EXPECT_TRUE(looks_like_backup_job("0 2 * * * root pg_dumpall"));
  EXPECT_FALSE(looks_like_backup_job("0 4 * * * root /usr/sbin/logrotate /etc/logrotate.conf"));
}

// systemctl list-timers --all --no-legend --no-pager, as systemd 252 prints it.
constexpr const char* kTimers =
    "Tue 2024-05-14 02:30:00 UTC 10h left Mon 2024-05-13 02:30:01 UTC 13h ago db-backup.timer db-backup.service\n"
    "n/a n/a n/a n/a offsite-backup.timer offsite-backup.service\n"
    "Tue 2024-05-14 00:00:00 UTC 8h left Mon 2024-05-13 00:00:00 UTC 15h ago logrotate.timer logrotate.service\n"
    "Wed 2024-05-15 23:05:00 UTC 1 day 6h left n/a n/a nightly-dump.timer nightly-dump.service\n";

TEST(BackupTimers, EachCallYieldsTheNextTimer) {
  // The view is moved forward by the calls, which is how the same argument gives a different timer
  // next time.
  std::string_view lines = kTimers;
  // The line holds two clock times; the first, 02:30:00, is the next run and the one taken.
  EXPECT_EQ(find_backup_timer(lines), (ExistingBackupJob{"systemd db-backup.timer", 2, 30}));
  // Skips offsite-backup, which has no time to read, and logrotate, which is no backup.
  EXPECT_EQ(find_backup_timer(lines), (ExistingBackupJob{"systemd nightly-dump.timer", 23, 5}));
  EXPECT_EQ(find_backup_timer(lines), std::nullopt);

  // A line without a unit name still counts and gets a general label, but one without a readable
  // time yields nothing.
  std::string_view unnamed = "backup ran at 07:45:00\n";
  EXPECT_EQ(find_backup_timer(unnamed), (ExistingBackupJob{"systemd timer", 7, 45}));
  std::string_view unreadable = "backup.timer at ab:cd:ef\n";
  EXPECT_EQ(find_backup_timer(unreadable), std::nullopt);
}

TEST(ExistingBackupJobs, CronFilesUnderTheRootThenTimers) {
  test::TempDir root;
  // Just the "30 2,14" line yields jobs, one per hour listed. The others fail for being a comment,
  // a step value, hour 25, an unrelated command or too few fields.
  write_text(root / "etc/crontab",
             "SHELL=/bin/sh\n"
             "# 0 3 * * * root /opt/backup.sh\n"
             "30 2,14 * * * root /usr/local/bin/backup.sh\n"
             "*/15 * * * * root mysqldump zelv_im > /tmp/x\n"
             "0 25 * * * root /opt/backup.sh\n"
             "0 4 * * * root /usr/sbin/logrotate /etc/logrotate.conf\n"
             "0 5 * * backup\n");
  write_text(root / "etc/cron.d/zelv", "  15 1 * * * root /opt/db-dump.sh\n");
  // Opening a FIFO for reading blocks until a writer appears, so a search that does not skip it
  // would hang here.
  ASSERT_EQ(::mkfifo((root / "etc/cron.d/stuck").c_str(), 0600), 0);
  // A user's own crontab has no user column; the command follows the five time fields directly.
  write_text(root / "var/spool/cron/crontabs/root", "45 23 * * * /usr/bin/backup\n");

  test::TempDir bin;
  // The script exits with 1 unless the arguments match exactly, so changing the systemctl call in
  // the code makes the timers vanish from the result.
  write_text(bin / "systemctl",
             std::string("#!/bin/sh\n[ \"$*\" = \"list-timers --all --no-legend --no-pager\" ] || exit 1\ncat <<'EOF'\n") +
                 kTimers + "EOF\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  // The fake comes first and wins over a real systemctl; the system directories stay because the
  // script needs cat.
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  const auto jobs = find_existing_backup_jobs(root.path());
  const std::string crontab = (root / "etc/crontab").string();
  // Vector comparison also fixes the order, with cron jobs ahead of timers.
  EXPECT_EQ(jobs, (std::vector<ExistingBackupJob>{{crontab, 2, 30},
                                                  {crontab, 14, 30},
                                                  {(root / "etc/cron.d/zelv").string(), 1, 15},
                                                  {(root / "var/spool/cron/crontabs/root").string(), 23, 45},
                                                  {"systemd db-backup.timer", 2, 30},
                                                  {"systemd nightly-dump.timer", 23, 5}}));
}

TEST(ExistingBackupJobs, NoSystemctlMeansNoTimers) {
  test::TempDir root;
  test::TempDir empty_bin;
  test::ScopedEnv path("PATH", empty_bin.path().string());
  EXPECT_TRUE(find_existing_backup_jobs(root.path()).empty());
}

}  // namespace
}  // namespace zentrix::existing_site
