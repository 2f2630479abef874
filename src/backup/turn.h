#pragma once

// One backup or restore at a time on this machine, whoever starts it (the daemon's
// schedule, a cloud command, the API, the GUI, the command line): a backup taken while a
// restore runs would archive half-restored databases as the newest backup, and two
// restores at once would feed their dumps into the same databases interleaved. The turn is
// an flock on "backup-restore.lock" in the base folder, so other processes see it too; a
// second job is refused at once rather than queued behind one that may run for hours.
// Nested turns of one thread (a point-in-time restore restoring its base backup) pass.
// Whoever takes the turn first settles the backups whose run was cut off (see
// settle_interrupted_backups).

#include <string_view>

#include "error/app_error.h"

namespace zentrix::backup {

// Whether `error` is BackupTurn::take's refusal: another backup or restore was running.
[[nodiscard]] bool is_turn_refusal(const AppError& error);

// Whether a backup or restore holds the turn now, in this process or another.
[[nodiscard]] bool backup_turn_taken();

class BackupTurn {
 public:
  // Takes the turn for `job` ("backup", "restore", ...), or refuses (Validation) with a text
  // that says another backup or restore is running.
  [[nodiscard]] static Result<BackupTurn> take(std::string_view job);

  BackupTurn(BackupTurn&& other) noexcept;
  BackupTurn& operator=(BackupTurn&&) = delete;
  BackupTurn(const BackupTurn&) = delete;
  BackupTurn& operator=(const BackupTurn&) = delete;
  ~BackupTurn();

  // Whether this is the thread's first turn, not one nested in it.
  [[nodiscard]] bool outermost() const { return outermost_; }

 private:
  explicit BackupTurn(bool outermost) : outermost_(outermost) {}
  bool outermost_ = false;
  bool owns_ = true;  // false once moved from
};

}  // namespace zentrix::backup
