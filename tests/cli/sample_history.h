#pragma once

// The backup history that the backup-list goldens show: a failed partial backup, a completed
// full one and one still running, newest first.

#include <chrono>
#include <vector>

#include "backup/history.h"

namespace zentrix::cli::test_history {

inline std::vector<backup::BackupRecord> three_backups() {
  backup::BackupRecord full;
  full.id = "KGH-ZELV-01-02-2026-10-00-AM";
  full.status = backup::BackupStatus::Completed;
  full.size_mb = 120;
  full.created_at = base::SysTime(std::chrono::sys_days{std::chrono::year{2026} / 2 / 1} + std::chrono::hours{10} +
                                  std::chrono::seconds{59});
  full.uploaded = true;
  auto partial = full;
  partial.id = "KGH-ZELV-02-02-2026-10-00-AM";
  partial.type = backup::BackupType::Partial;
  partial.status = backup::BackupStatus::Failed;
  partial.uploaded = false;
  auto running = full;
  running.status = backup::BackupStatus::InProgress;
  return {partial, full, running};
}

}  // namespace zentrix::cli::test_history
