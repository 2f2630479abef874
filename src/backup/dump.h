#pragma once

// The dump of every user database, object by object (one SQL file per table, read by
// several connections from one snapshot and deflated as it is dumped; one DDL file per
// view, trigger, routine and event), with a manifest, and the ZIP archive made from them.
// One broken object is skipped and reported while the rest of the backup goes on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/history.h"
#include "backup/progress.h"
#include "base/json_fwd.h"
#include "config/config.h"
#include "error/app_error.h"
#include "os/temp_dir.h"

namespace zentrix::backup {

// Never dumped (exact, case-sensitive names).
inline constexpr std::string_view kSystemSchemas[] = {"information_schema", "performance_schema", "mysql", "sys"};

struct DatabaseBackupInfo {
  std::string name;
  // The database's defaults, so a restore that creates it makes it as it was; empty when
  // the server did not say.
  std::string character_set;
  std::string collation;
  std::vector<std::string> tables;
  // MariaDB sequences, each file the sequence with its state.
  std::vector<std::string> sequences;
  // The system-versioned tables among `tables`: their files hold every row of their
  // history (with the period's columns), loaded back with system_versioning_insert_history.
  std::vector<std::string> history;
  std::vector<std::string> views;
  // The views among `views` that the server already showed as broken (a table, column or
  // function they read is gone) when the backup was made: "broken_views" in the manifest.
  std::vector<std::string> broken_views;
  std::vector<std::string> triggers;
  std::vector<std::string> routines;
  std::vector<std::string> events;
};

// Where the server's binary log stood at the instant the tables were read, for a later
// point-in-time restore.
struct BinlogPosition {
  std::string file;
  std::uint64_t position = 0;
};

struct BackupManifest {
  std::vector<DatabaseBackupInfo> databases;
  std::uint64_t total_objects = 0;
  std::uint64_t failed_objects = 0;
  std::vector<std::string> errors;
  std::vector<std::string> empty_databases;
  std::optional<BinlogPosition> binlog_start;
  // The longest statement of the tables' files, in bytes: a restore onto a server that
  // takes shorter ones is refused before it begins.
  std::size_t longest_statement = 0;
};

[[nodiscard]] base::Json backup_manifest_to_json(const BackupManifest& manifest);
// A manifest's `binlog_start` as that writes it: none when the manifest has none (backups
// made before it was recorded); a field of any other shape is Validation, never taken for none.
[[nodiscard]] Result<std::optional<BinlogPosition>> manifest_binlog_start(const nlohmann::json& manifest);

// The work folder (removed when this is dropped) with the manifest and every file but the
// tables', and the tables' files already deflated: ZIP files (in `table_parts`) whose
// entries are named by their path in the folder.
struct DumpResult {
  os::PrivateTempDir folder;
  BackupManifest manifest;
  os::PrivateTempDir table_parts;
  std::vector<std::filesystem::path> compressed;
};

// Dumps every database but the system schemas into new private folders under
// `work_parent`. A partial backup dumps table structure only. The tables of every
// database are read at once (dump_worker_count connections) from one snapshot, whose
// binary-log position is the manifest's `binlog_start`.
[[nodiscard]] Result<DumpResult> dump_databases(std::string_view backup_id, const config::ZentrixConfig& config,
                                                BackupType type, const std::filesystem::path& work_parent,
                                                const TableProgress& progress = {});

[[nodiscard]] std::string escape_backticks(std::string_view name);
[[nodiscard]] std::string capitalize(std::string_view word);

// A database or object name as one file-name part: "%", "/", "\" and NUL are
// percent-encoded, and "." or ".." become "%2E" / "%2E%2E", so no name can leave its folder.
[[nodiscard]] std::string object_file_name(std::string_view name);

// The archive's own entries beside the database folders.
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kServerFilesFolder = "_server_files";

// A database's folder name in the dump: its file name, with a leading "_" as "%5F" and the
// name "manifest.json" as "manifest%2Ejson", so no database takes the name of one of the
// archive's own entries.
[[nodiscard]] std::string database_folder_name(std::string_view database);
// The database a folder of an archive holds (old archives' folders are plain names).
[[nodiscard]] std::string database_from_folder_name(std::string_view folder);

// A name as it may appear in a "-- " comment line of a dump file: control characters
// (line breaks above all) are written as "\n", "\r", "\t" or "\xHH", so a name can never
// start a line of its own, which the mysql client might take as one of its commands.
[[nodiscard]] std::string comment_text(std::string_view name);

// Writes the folder's tree, and the entries of the compressed parts copied as they are,
// into a ZIP file at `archive` (replaced), every entry under "{backup_id}/", folders before
// what they hold, Deflate, every time stamp 1980-01-01 00:00:00. Files are streamed from
// disk; an entry of 4 GiB or more gets ZIP64 fields, others none.
[[nodiscard]] Status write_backup_archive(const std::filesystem::path& dump_folder, std::string_view backup_id,
                                          const std::filesystem::path& archive,
                                          const std::vector<std::filesystem::path>& compressed_parts = {});

}  // namespace zentrix::backup
