#pragma once

// Restore of one completed backup: the archive is found on this machine, in the backup
// bucket or on the LAN path, and its SQL files go to the server straight from their
// entries over the program's own connections (where no client command exists), statement
// by statement as the mysql client would cut them, each file in a fresh session: the
// tables of every database several at a time, then views, triggers, routines and events.
// Server files in the archive are not written back.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/dump.h"
#include "backup/history.h"
#include "backup/progress.h"
#include "base/time_text.h"
#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::backup {

// One backup or restore at a time (backup/turn.h): a restore while another backup or
// restore runs is refused. The archive of a record that carries a checksum is used from the
// bucket or the LAN path only when it matches. System schemas are never restored, and an
// archive with no database in it is a failure, not an empty success.
// The first failing table file stops the restore (no further file starts); the views,
// triggers, routines and events all run, each replacing the object of its name, and every
// file that failed is named with its reason.
// A partial backup is restored only with `allow_partial` (see check_partial_confirmed).
// A table the restore replaces that another connection holds in use (a transaction that read
// it) makes it wait, saying who holds it, for at most `table_wait`: then it gives up, having
// dropped nothing.
struct RestoreOptions {
  bool allow_partial = false;
  TableProgress progress;  // told each table restored
  std::chrono::seconds table_wait = std::chrono::minutes(2);
  // Given, told what the restore left out without failing (a view over a table that is gone).
  std::vector<std::string>* warnings = nullptr;
  // Given, set to where the restored backup's dump began in the binary log, as the manifest
  // of the very archive restored gives it (none when it gives none); a manifest that gives it
  // in a form that cannot be read then refuses the restore before anything is restored.
  std::optional<BinlogPosition>* binlog_start = nullptr;
};
[[nodiscard]] Status restore_from_backup(std::string_view backup_id, const RestoreOptions& options = {});
// The refusal of a backup whose manifest (the archive's entry `manifest_entry`) gives where its
// dump began in the binary log in a form that cannot be read (`why`).
[[nodiscard]] AppError unreadable_binlog_start(std::string_view backup_id, std::string_view manifest_entry,
                                               const AppError& why);
// The same with the clock given (the bucket's month folder of "now" is the fallback).
[[nodiscard]] Status restore_from_backup(std::string_view backup_id, base::SysTime now,
                                         const RestoreOptions& options = {});

// A partial backup holds the tables' structure without their rows, so restoring it empties
// every table: it is restored only when that was confirmed (`confirmed`); otherwise this is
// the refusal that says so.
[[nodiscard]] Status check_partial_confirmed(const BackupRecord& record, bool confirmed);

// The backup that "the latest" restores: the newest completed full backup of `newest_first`
// (as list_backups gives them). A partial backup holds the tables' structure without their
// rows, so restoring it empties every table: it is restored only when named.
[[nodiscard]] const BackupRecord* latest_full_backup(const std::vector<BackupRecord>& newest_first);

}  // namespace zentrix::backup
