#pragma once

// The server's binary logs: which exist and which one is being written, the status report
// of their shipping, and the shipping itself: each closed log, gzip-compressed, to
// "{lan.path}/{hospital_code}/binlogs/{name}.gz", with binlog-lan-state.json remembering
// the last one stored, so each run ships only what is new, and the checksum of each one
// stored, so nothing else put on the share is ever replayed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/time_text.h"
#include "clients/mysql_client.h"
#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::backup {

struct MasterStatus {
  std::string file;
  std::uint64_t position = 0;
};

struct BinaryLog {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const BinaryLog&, const BinaryLog&) = default;
};

[[nodiscard]] Result<MasterStatus> show_master_status(const clients::MySqlOptions& pool);
[[nodiscard]] Result<std::vector<BinaryLog>> show_binary_logs(const clients::MySqlOptions& pool);

// The closed logs not shipped yet, in the server's order: those after the last shipped
// name (byte order), never the one being written.
[[nodiscard]] std::vector<BinaryLog> logs_to_ship(const std::vector<BinaryLog>& logs, std::string_view current,
                                                  const std::optional<std::string>& last_shipped);

// The logs shipped before (named at or before the last shipped one) that the server still
// has but whose file is not among `stored`, the logs on the share; never the one being
// written. They are shipped again.
[[nodiscard]] std::vector<BinaryLog> logs_missing_from_share(const std::vector<BinaryLog>& logs,
                                                             std::string_view current, std::string_view last_shipped,
                                                             const std::vector<std::string>& stored);
// The names of the logs stored in the opened LAN folder (each "{name}.gz", a regular file;
// a link there is no log), sorted.
[[nodiscard]] Result<std::vector<std::string>> shipped_log_names(const os::OpenFolder& folder);

// The server numbers its logs "{base}.{number}", one up each time: the names of the logs
// that are missing between `earlier` and `later` (none when they follow each other, or when
// either name is not of that shape or they are of different bases).
[[nodiscard]] std::vector<std::string> binlogs_between(std::string_view earlier, std::string_view later);
// Whether `later` is a log numbered after `earlier` in the same sequence.
[[nodiscard]] bool binlog_comes_after(std::string_view earlier, std::string_view later);
// "mysql-bin.000004", or "mysql-bin.000004 to mysql-bin.000006".
[[nodiscard]] std::string binlog_range_text(const std::vector<std::string>& names);

// What a shipped log held as the server wrote it: the SHA-256 (hex) and length of the log
// before compression. A point-in-time restore replays a log from the share only when it
// unpacks to exactly this.
struct ShippedLog {
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const ShippedLog&, const ShippedLog&) = default;
};

struct LanBinlogState {
  std::optional<std::string> last_shipped_file;
  // Every log shipped, by name ("shipped_logs"; a state written before it was kept has
  // none).
  std::map<std::string, ShippedLog> shipped;
  std::optional<base::SysTime> last_shipped_at;
  std::uint64_t total_shipped = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const LanBinlogState&, const LanBinlogState&) = default;
};

[[nodiscard]] std::filesystem::path lan_binlog_state_path();
// Missing, unreadable or unparsable: the empty state.
[[nodiscard]] LanBinlogState load_lan_binlog_state();
[[nodiscard]] std::string lan_binlog_state_to_text(const LanBinlogState& state);

struct BinlogStatus {
  bool lan_enabled = false;
  std::optional<std::string> lan_last_shipped_file;
  std::optional<base::SysTime> lan_last_shipped_at;
  std::uint64_t lan_total_shipped = 0;
  std::optional<std::string> lan_last_error;
  std::optional<std::string> current_master_file;
  std::optional<std::uint64_t> current_master_position;
  std::uint32_t files_pending = 0;
  // Why the server's part (its current log, the logs pending) could not be told: the
  // database down or refusing the login, binary logging off, the share unreadable.
  std::optional<std::string> unknown_because;
};

// Fails only when the configuration cannot be read; MySQL problems show as unknown, with
// `unknown_because` saying why.
[[nodiscard]] Result<BinlogStatus> read_binlog_status();
[[nodiscard]] base::Json binlog_status_to_json(const BinlogStatus& status);

struct BinlogShipResult {
  std::uint32_t files_shipped = 0;
  std::uint64_t bytes_shipped = 0;
  std::uint64_t duration_seconds = 0;
  std::vector<std::string> errors;
};

// One shipping run. Runs of every process take turns on the state file's lock; a log that
// fails stops the run so the next one retries it. The share is compared with the state: a
// log shipped before whose file is gone from it is shipped again while the server has it.
[[nodiscard]] Result<BinlogShipResult> ship_binlogs_to_lan();
[[nodiscard]] base::Json binlog_ship_result_to_json(const BinlogShipResult& result);

// "{hospital_code}/binlogs", the folder of the shipped logs below the LAN path.
[[nodiscard]] std::filesystem::path lan_binlog_below(const std::string& hospital_code);

}  // namespace zentrix::backup
