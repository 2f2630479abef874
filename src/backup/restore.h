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

namespace zentrix::backup {

// One restore at a time on this machine, whoever runs it (the API, the GUI, the command
// line, a point-in-time restore): two at once would feed their dumps into the same
// databases interleaved. A second one waits for the first. Nested turns of one thread
// (a point-in-time restore restoring its base backup) pass at once.
class RestoreTurn {
 public:
  RestoreTurn();
  ~RestoreTurn();
  RestoreTurn(const RestoreTurn&) = delete;
  RestoreTurn& operator=(const RestoreTurn&) = delete;

 private:
  bool outermost_;
};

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
// only folders and plain files are made. Every entry's CRC is checked as it is read.
[[nodiscard]] Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace zentrix::backup
