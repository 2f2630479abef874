#pragma once

// The tables of a backup are read by several connections at once, all from one instant
// of the server: a control connection holds a global read lock for the moment it takes
// every reader to open its consistent snapshot and the binary-log position to be read,
// then lets writers go on while the readers dump. Each table becomes one SQL file that
// the mysql client replays on its own: structure, then its rows in batched INSERTs,
// committed in pieces.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/dump.h"
#include "clients/mysql_client.h"
#include "error/app_error.h"

namespace zentrix::backup {

// Readers that see one snapshot, and the binary-log position of that snapshot (none when
// the server keeps no binary log or the account may not read it).
struct TableSnapshot {
  std::vector<clients::MySqlConnection> readers;
  std::optional<BinlogPosition> binlog_start;
};

// Fixes what shapes the definitions and values a session reads (SHOW CREATE above all):
// the dump's own SQL mode, not the server's global one, and names always quoted.
[[nodiscard]] Status set_reading_session(clients::MySqlConnection& connection);

// Opens up to `wanted` readers. Without the right to take the global read lock
// (RELOAD), one reader reads every table, so the tables still share one instant.
[[nodiscard]] Result<TableSnapshot> open_table_snapshot(clients::MySqlConnection& control,
                                                        const clients::MySqlOptions& options, unsigned wanted);

// How many readers a backup uses: one per CPU this process may use, at least 2 and at
// most 16, never more than half the connections the server has free, nor more than there
// are tables.
[[nodiscard]] unsigned dump_worker_count(unsigned usable_cpus, std::optional<std::uint64_t> free_connections,
                                         std::size_t tables);

// Where the SQL of a table goes as it is made.
using SqlSink = std::function<Status(std::string_view)>;

// What the SQL of one table needed: its longest statement, in bytes; and whether the table
// is system-versioned, its file then holding every row of its history (a full dump).
struct TableSqlFacts {
  std::size_t longest_statement = 0;
  bool history = false;
};

// Hands one table's SQL, read through `reader`, to `sink` piece by piece: a sequence's with
// its state, a system-versioned table's with its history (a table whose history this
// server could not load back fails, saying why). No statement
// reaches `max_packet` bytes with the byte the server adds to it (max_allowed_packet): a
// row that needs one that long fails the table, naming the limit. A failure names the
// table; what the sink took until then is the caller's to drop.
[[nodiscard]] Result<TableSqlFacts> dump_table_sql(clients::MySqlConnection& reader, const std::string& database,
                                                   const std::string& table, bool structure_only, const SqlSink& sink,
                                                   std::size_t max_packet = std::size_t{1} << 30);

// A value as a SQL literal for INSERT: numbers as they are, bytes as hex, text quoted
// with the escapes the mysql client reads back unchanged.
void append_sql_literal(std::string& out, clients::SqlColumnKind kind, std::string_view value);

}  // namespace zentrix::backup
