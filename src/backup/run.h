#pragma once

// One complete backup: a unique id, an in-progress record, the dump, the server's own
// files, the ZIP archive in the local backups folder (the primary copy, flushed to disk),
// then the best-effort upload (only with cloud backups switched on) and LAN copy, the final
// record, and a cloud alert when the result looks too small or a database dumped empty. A
// dump that left any object out fails the run, naming what is missing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/history.h"
#include "backup/progress.h"
#include "base/json_fwd.h"
#include "base/time_text.h"
#include "error/app_error.h"

namespace zentrix::backup {

struct BackupResult {
  bool success = true;
  std::string backup_id;
  std::uint64_t size_mb = 0;
  std::uint64_t duration_seconds = 0;
  std::uint64_t size_bytes = 0;  // the archive's exact length
};

[[nodiscard]] base::Json backup_result_to_json(const BackupResult& result);

[[nodiscard]] Result<BackupResult> run_backup(BackupType type);
// The same with the clock given (tests pick the minute the ids are made from).
[[nodiscard]] Result<BackupResult> run_backup(BackupType type, const std::function<base::SysTime()>& now);
// What goes into the archive besides the dumps.
struct BackupOptions {
  bool server_files = true;  // the `_server_files` folder (configuration, compose and env files)
  TableProgress progress;    // told each table dumped
};
[[nodiscard]] Result<BackupResult> run_backup(BackupType type, const BackupOptions& options);
[[nodiscard]] Result<BackupResult> run_backup(BackupType type, const BackupOptions& options,
                                              const std::function<base::SysTime()>& now);

// Records a backup that did not run (`why`: a scheduled one that found another backup or
// restore running for too long) as a failed record of its own, so the history shows the gap.
[[nodiscard]] Status record_skipped_backup(BackupType type, base::SysTime at, std::string_view why);

// The error of a record whose run ended (killed, the machine stopped, its last write
// failed) before the record was settled.
inline constexpr std::string_view kInterruptedBackup =
    "Backup was interrupted: its run ended before the backup was recorded as completed";

// Marks every record still in progress failed (interrupted) and removes the work files its
// run left in the backups folder. Only for the holder of the backup turn: then no run is
// live, and a record in progress belongs to a run that is gone.
void settle_interrupted_backups();

// {base}/backups, created owner-only when missing (creation failures are ignored).
[[nodiscard]] std::filesystem::path backups_dir();
[[nodiscard]] std::string backup_file_name(std::string_view backup_id);
// Copies an archive to "{share}/{below}/{id}.zip" through a flushed temporary file beside
// it, renamed only when whole, so a reader never finds half an archive under the final
// name. The share is opened and checked as open_lan_folder does: below it no link is
// followed (one planted there is refused).
[[nodiscard]] Status copy_archive(const std::filesystem::path& archive, const std::filesystem::path& share,
                                  const std::filesystem::path& below, const std::string& id);
// "{code}/{year}/{Month}/{id}.zip" with the UTC year and month of `now`.
[[nodiscard]] std::string backup_object_name(std::string_view hospital_code, std::string_view backup_id,
                                             base::SysTime now);
[[nodiscard]] bool backup_id_taken(const std::vector<std::string>& ids, std::string_view candidate);
// "{code}-ZELV-{dd-mm-YYYY}-{hh-MM-AM|PM}" in UTC.
[[nodiscard]] std::string base_backup_id(std::string_view hospital_code, base::SysTime now);
// Copies `source` to `relative_name` under `server_files`, owner-only; a failure is logged.
void copy_server_file(const std::filesystem::path& server_files, const std::filesystem::path& source,
                      std::string_view relative_name);
[[nodiscard]] std::string human_size(std::uint64_t bytes);

// The hospital code goes into file, folder and object names: one plain path part only.
[[nodiscard]] Status check_hospital_code_for_paths(std::string_view code);

// The problems a finished backup shows: under 20 % of the last good one of its type,
// databases that dumped empty. Empty when it looks right.
[[nodiscard]] std::vector<std::string> backup_suspicions(std::uint64_t archive_bytes,
                                                         std::optional<std::uint64_t> last_good_bytes,
                                                         const std::vector<std::string>& empty_databases);
// The size of the newest completed backup of this type (size_bytes, else size_mb MiB);
// none when there is none or it is 0.
[[nodiscard]] std::optional<std::uint64_t> last_good_size(const std::vector<BackupRecord>& records, BackupType type);

}  // namespace zentrix::backup
