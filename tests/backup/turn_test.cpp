// One backup or restore at a time, in this process and across processes: the second is
// refused at once with a text that says why; a point-in-time restore restoring its own
// base backup is not refused by itself.

#include <gtest/gtest.h>

#include <future>

#include "backup/pitr.h"
#include "backup/restore.h"
#include "backup/run.h"
#include "backup/turn.h"
#include "config/store.h"
#include "os/file.h"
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

}  // namespace
}  // namespace zentrix::backup
