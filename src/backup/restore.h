#pragma once

// Restore of one completed backup: the archive is found on this machine, in the backup
// bucket or on the LAN path, unpacked into a private work folder, and its SQL files are
// fed to the mysql client (local, or inside the MySQL container), database by database
// in the order tables, views, triggers, routines, events. Server files in the archive are
// not written back.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text.h"
#include "config/config.h"
#include "error/app_error.h"
#include "releases/archive.h"

namespace zentrix::backup {

// One backup or restore at a time (backup/turn.h): a restore while another backup or
// restore runs is refused. The archive of a record that carries a checksum is used from the
// bucket or the LAN path only when it matches. System schemas are never restored, and an
// archive with no database in it is a failure, not an empty success.
[[nodiscard]] Status restore_from_backup(std::string_view backup_id);
// The same with the clock given (the bucket's month folder of "now" is the fallback).
[[nodiscard]] Status restore_from_backup(std::string_view backup_id, base::SysTime now);

// Streams one SQL file into the mysql client; with a database the client starts in it,
// without one the file selects its databases itself.
[[nodiscard]] Status run_sql_file(const config::ZentrixConfig& config, const std::filesystem::path& path,
                                  const std::optional<std::string>& database);

// Runs one statement through the mysql client.
[[nodiscard]] Status run_mysql_statement(const config::ZentrixConfig& config, const std::string& statement);

// Unpacks the archive into `folder`; entries whose names would leave it are skipped and
// only folders and plain files are made. Every entry's CRC is checked as it is read. More
// than the limit, or than the folder's disk has free, is refused (Validation) as it goes.
[[nodiscard]] Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                    const releases::UnpackLimits& limits = {});

}  // namespace zentrix::backup
