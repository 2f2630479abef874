#pragma once

// The server's own list of the backups started on it: backups.toml in the base folder,
// one record per backup, oldest first. Every change re-reads the file and writes it back
// whole under the file's lock, so the daemon and a GUI or CLI process that back up at the
// same time never lose each other's records.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/time_text.h"
#include "error/app_error.h"

namespace zentrix::backup {

enum class BackupType { Full, Partial };
enum class BackupStatus { Completed, Failed, InProgress };

[[nodiscard]] std::string_view backup_type_text(BackupType type);        // "full" | "partial"
[[nodiscard]] std::string_view backup_type_display(BackupType type);     // "Full" | "Partial"
[[nodiscard]] std::optional<BackupType> parse_backup_type(std::string_view text);
// The refusal of a backup type parse_backup_type does not know, naming the two it does.
[[nodiscard]] std::string unknown_backup_type_text(std::string_view text);
[[nodiscard]] std::string_view backup_status_text(BackupStatus status);  // "completed" | "failed" | "in_progress"
[[nodiscard]] std::string_view backup_status_display(BackupStatus status);

struct BackupRecord {
  std::string id;
  BackupType type = BackupType::Full;
  BackupStatus status = BackupStatus::InProgress;
  std::uint64_t size_mb = 0;
  base::SysTime created_at{};
  bool uploaded = false;
  bool lan_copied = false;
  std::optional<std::string> error;
  // The archive's exact length; 0 when not recorded (then size_mb × 1 MiB stands for it).
  std::uint64_t size_bytes = 0;
  // Lower-case hex SHA-256 of the archive, recorded when it was made: a copy fetched back
  // from the bucket or the LAN share is used only when it matches. None in older records.
  std::optional<std::string> sha256;
  friend bool operator==(const BackupRecord&, const BackupRecord&) = default;
};

struct BackupHistory {
  std::vector<BackupRecord> records;
};

[[nodiscard]] std::filesystem::path backup_history_path();

// A missing file is an empty history.
[[nodiscard]] Result<BackupHistory> load_backup_history();
// Replaces the whole file with these records.
[[nodiscard]] Status save_backup_history(const std::vector<BackupRecord>& records);
// Reads, lets `change` edit the records and writes them back, all under the file's lock.
// A failed `change` writes nothing and is returned.
[[nodiscard]] Status change_backup_history(const std::function<Status(std::vector<BackupRecord>&)>& change);
// Settles the first record with this id (byte for byte); the file is rewritten even when
// no record has it.
[[nodiscard]] Status update_backup_record(std::string_view id, BackupStatus status, std::uint64_t size_mb,
                                          bool uploaded, bool lan_copied, std::optional<std::string> error);
// Newest first; records of the same time keep their file order.
[[nodiscard]] Result<std::vector<BackupRecord>> list_backups();

// The text and record forms (exposed for the GUI, the API and tests).
[[nodiscard]] base::ReadResult<BackupHistory> parse_backup_history(std::string_view toml_text);
[[nodiscard]] TextResult<std::string> backup_history_to_toml(const std::vector<BackupRecord>& records);
[[nodiscard]] base::Json backup_record_to_json(const BackupRecord& record);

}  // namespace zentrix::backup
