#include "backup/turn.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backup/run.h"
#include "config/store.h"
#include "os/file.h"

namespace zentrix::backup {

namespace {

// The flock belongs to one open file: a second open of the same file in this process
// would not see it as taken, so the process keeps its own flag beside it.
std::mutex g_mutex;
bool g_held = false;
std::optional<os::InterProcessLock> g_file_lock;
thread_local int t_depth = 0;

constexpr std::string_view kRunning = "another backup or restore is running on this server";

AppError refusal(std::string_view job) {
  return AppError::validation(
      fmt::format("Cannot start the {}: {}. Try again when it has finished.", job, kRunning));
}

}  // namespace

bool is_turn_refusal(const AppError& error) {
  return error.kind == ErrorKind::Validation && error.message.starts_with("Cannot start the ") &&
         error.message.find(kRunning) != std::string::npos;
}

bool backup_turn_taken() {
  // Asked under the process's own flag, so that a turn taken here meanwhile waits for the
  // question rather than being refused by it.
  std::lock_guard lock(g_mutex);
  if (g_held) return true;
  auto file = os::InterProcessLock::try_acquire_path(config::base_dir() / "backup-restore.lock");
  // A lock that cannot be asked about is taken as held: a run is never called interrupted
  // on a guess.
  return !file || !*file;
}

Result<BackupTurn> BackupTurn::take(std::string_view job) {
  if (t_depth > 0) {
    ++t_depth;
    return BackupTurn(false);
  }
  {
    std::lock_guard lock(g_mutex);
    if (g_held) return fail(refusal(job));
    auto file = os::InterProcessLock::try_acquire_path(config::base_dir() / "backup-restore.lock");
    if (!file) return fail(file.error());
    if (!*file) return fail(refusal(job));
    g_file_lock.emplace(std::move(**file));
    g_held = true;
    ++t_depth;
  }
  BackupTurn turn(true);
  // With the turn no run is live: a record still in progress is one whose run is gone.
  settle_interrupted_backups();
  return turn;
}

BackupTurn::BackupTurn(BackupTurn&& other) noexcept : outermost_(other.outermost_), owns_(other.owns_) {
  other.owns_ = false;
}

BackupTurn::~BackupTurn() {
  if (!owns_) return;
  --t_depth;
  if (!outermost_) return;
  std::lock_guard lock(g_mutex);
  g_file_lock.reset();
  g_held = false;
}

}  // namespace zentrix::backup
