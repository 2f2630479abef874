#include "backup/table_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "backup/logger.h"
#include "base/log.h"

namespace zentrix::backup {

namespace fs = std::filesystem;
using clients::MySqlConnection;
using clients::SqlColumnKind;

namespace {

// An INSERT is cut once it passes this, as the mysql client's own dumps do, so no
// statement nears the server's max_allowed_packet unless a single row does.
constexpr std::size_t kStatementBytes = 1 << 20;
// A table's rows are committed each time this much of INSERT text has run: the server
// (binary log on) loads rows faster in such pieces than in one transaction per table or one
// per statement. Restores measured on 2 CPUs, three tables of 250 MB beside 300 small ones: one
// transaction per table 25-34 s, 64 MiB 23-25 s, 1 MiB 27 s; with a 128 MiB buffer pool
// 40 s, 24 s and 28 s. On MariaDB 10.11 (binary log on, 4 CPUs, five tables of 60-100 MB) a
// restore that held each table's rows to one transaction took 21 s, with these pieces 13 s.
constexpr std::size_t kCommitBytes = 64 << 20;
// Written to the file once this much is gathered.
constexpr std::size_t kWriteBytes = 4 << 20;
// The global read lock waits at most this long for running statements; writers queue
// behind it meanwhile, so a backup gives up on it rather than stall the hospital.
constexpr int kLockWaitSeconds = 30;

std::string sql_name(std::string_view name) { return clients::quote_identifier(name); }

std::optional<BinlogPosition> position_from(const clients::SqlResult& rows, std::size_t file_col, std::size_t pos_col) {
  if (rows.rows.empty() || rows.rows.front().size() <= std::max(file_col, pos_col)) return std::nullopt;
  auto position = rows.rows.front().as_u64(pos_col);
  const std::string file = rows.rows.front().text(file_col);
  if (!position || file.empty()) return std::nullopt;
  return BinlogPosition{file, *position};
}

std::optional<BinlogPosition> master_status(MySqlConnection& connection) {
  auto status = connection.query("SHOW MASTER STATUS");
  if (!status) return std::nullopt;
  return position_from(*status, 0, 1);
}

// MariaDB tells each transaction the binary-log position of its own snapshot; no lock
// is needed for it to match what that transaction reads.
std::optional<BinlogPosition> snapshot_status(MySqlConnection& reader) {
  auto status = reader.query("SHOW SESSION STATUS WHERE Variable_name IN ('binlog_snapshot_file', 'binlog_snapshot_position')");
  if (!status) return std::nullopt;
  std::string file;
  std::optional<std::uint64_t> position;
  for (const auto& row : status->rows) {
    if (row.size() < 2) continue;
    if (row.text(0) == "binlog_snapshot_file" || row.text(0) == "Binlog_snapshot_file") file = row.text(1);
    else position = row.as_u64(1);
  }
  if (file.empty() || !position) return std::nullopt;
  return BinlogPosition{file, *position};
}

Result<MySqlConnection> open_reader(const clients::MySqlOptions& options) {
  clients::MySqlOptions o = options;
  // A reader may wait long for the first row of a large table on a busy server.
  o.read_timeout = std::chrono::hours(1);
  auto reader = MySqlConnection::connect(o);
  if (!reader) return fail(reader.error());
  if (auto fixed = set_reading_session(*reader); !fixed) return fail(fixed.error());
  for (const char* sql : {"SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                          // Times are written as UTC and read back as UTC.
                          "SET SESSION time_zone = '+00:00'",
                          // Compressing a batch between tables must not end the link.
                          "SET SESSION net_write_timeout = 600", "SET SESSION wait_timeout = 28800"}) {
    if (auto set = reader->execute(sql); !set) return fail(set.error());
  }
  return reader;
}

Status start_snapshot(MySqlConnection& reader) { return reader.execute("START TRANSACTION WITH CONSISTENT SNAPSHOT"); }

}  // namespace

Status set_reading_session(MySqlConnection& connection) {
  // The server's global mode would otherwise shape every definition read: ANSI_QUOTES
  // quotes names with '"', NO_TABLE_OPTIONS and NO_FIELD_OPTIONS leave out the engine,
  // character sets and comments, ORACLE writes another dialect. Results come in utf8mb4
  // even from a server that ignores what the client asked for when it connected
  // (skip-character-set-client-handshake).
  for (const char* sql : {"SET NAMES utf8mb4", "SET SESSION sql_mode = ''", "SET SESSION sql_quote_show_create = 1"}) {
    if (auto set = connection.execute(sql); !set) return fail(set.error());
  }
  return {};
}

unsigned dump_worker_count(unsigned usable_cpus, std::optional<std::uint64_t> free_connections, std::size_t tables) {
  std::uint64_t count = std::clamp(usable_cpus, 2u, 16u);
  if (free_connections) count = std::min(count, std::max<std::uint64_t>(1, *free_connections / 2));
  count = std::min<std::uint64_t>(count, std::max<std::size_t>(tables, 1));
  return static_cast<unsigned>(count);
}

Result<TableSnapshot> open_table_snapshot(MySqlConnection& control, const clients::MySqlOptions& options,
                                          unsigned wanted) {
  TableSnapshot snapshot;
  // Connected before the lock, so the lock lasts only as long as the snapshots take.
  for (unsigned i = 0; i < std::max(wanted, 1u); ++i) {
    auto reader = open_reader(options);
    if (!reader) {
      if (snapshot.readers.empty()) return fail(AppError::mysql_connection(reader.error().message));
      logger()->warn("Backup: reader {} could not connect ({}); going on with {}", i + 1, reader.error().message,
                     snapshot.readers.size());
      break;
    }
    snapshot.readers.push_back(*std::move(reader));
  }

  (void)control.execute(fmt::format("SET SESSION lock_wait_timeout = {}", kLockWaitSeconds));
  auto locked = control.execute("FLUSH TABLES WITH READ LOCK");
  if (!locked) {
    // One reader alone is one snapshot: slower, still consistent.
    logger()->warn("Backup: no global read lock ({}); all tables are read through one connection",
                   locked.error().message);
    snapshot.readers.erase(snapshot.readers.begin() + 1, snapshot.readers.end());
    if (auto started = start_snapshot(snapshot.readers.front()); !started) {
      return fail(AppError::mysql_connection(started.error().message));
    }
    snapshot.binlog_start = snapshot_status(snapshot.readers.front());
    if (!snapshot.binlog_start) snapshot.binlog_start = master_status(control);
    return snapshot;
  }
  Status started;
  for (auto& reader : snapshot.readers) {
    started = start_snapshot(reader);
    if (!started) break;
  }
  if (started) snapshot.binlog_start = master_status(control);
  auto unlocked = control.execute("UNLOCK TABLES");
  if (!started) return fail(AppError::mysql_connection(started.error().message));
  if (!unlocked) return fail(AppError::mysql_connection(unlocked.error().message));
  return snapshot;
}

namespace {

// Quoted text, backslash escapes for what the server or a reader of the file would trip on.
void append_quoted(std::string& out, std::string_view value) {
  out += '\'';
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const char* escaped = nullptr;
    switch (c) {
      case '\0': escaped = "\\0"; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      case '\\': escaped = "\\\\"; break;
      case '\'': escaped = "\\'"; break;
      case '"': escaped = "\\\""; break;
      case '\032': escaped = "\\Z"; break;
      default: continue;
    }
    out.append(value.data() + start, i - start);
    out += escaped;
    start = i + 1;
  }
  out.append(value.data() + start, value.size() - start);
  out += '\'';
}

// Binary values from this length on are written as _binary'...' (about a byte a byte)
// rather than in hex (two): a value over half of max_allowed_packet, which the server took,
// must fit in a statement again. Shorter ones (BIT columns among them) stay hex.
constexpr std::size_t kQuotedBinaryFrom = 256;

}  // namespace

void append_sql_literal(std::string& out, SqlColumnKind kind, std::string_view value) {
  switch (kind) {
    case SqlColumnKind::Number:
      out += value;
      return;
    case SqlColumnKind::Binary: {
      if (value.empty()) {
        out += "''";
        return;
      }
      if (value.size() >= kQuotedBinaryFrom) {
        // The files set NAMES utf8mb4, whose multi-byte sequences never hold a quote or a
        // backslash, so the server's reader ends the text where this one does.
        out += "_binary";
        append_quoted(out, value);
        return;
      }
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "0x";
      const std::size_t at = out.size();
      out.resize(at + value.size() * 2);
      char* p = out.data() + at;
      for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        *p++ = kHex[byte >> 4];
        *p++ = kHex[byte & 0x0f];
      }
      return;
    }
    case SqlColumnKind::Text:
      break;
  }
  append_quoted(out, value);
}

namespace {

// The SQL of one table, handed to its sink in pieces of about kWriteBytes.
class TableFile {
 public:
  explicit TableFile(const SqlSink& sink) : sink_(sink) {}

  std::string& buffer() { return buffer_; }

  Status flush_if_full() {
    if (buffer_.size() < kWriteBytes) return {};
    return flush();
  }
  Status flush() {
    if (auto w = sink_(buffer_); !w) return w;
    buffer_.clear();
    return {};
  }

 private:
  const SqlSink& sink_;
  std::string buffer_;
};

// What a table's file is made from: the columns an INSERT gives values for (generated ones
// are computed by the server), and whether it is a sequence or keeps its rows' history.
struct TableShape {
  std::vector<std::string> columns;
  // What the SELECT reads for each of `columns`: the column, or a form of it that the
  // server's text gives without loss.
  std::vector<std::string> reads;
  // For each of `columns`, the introducer its value is written with when it is read as the
  // bytes the column stores ("_cp1251"), or empty when it is written as read.
  std::vector<std::string> introducers;
  bool sequence = false;
  // System-versioned: its rows are read FOR SYSTEM_TIME ALL, with the columns of the
  // period, which an INSERT fills when system_versioning_insert_history is on.
  bool versioned = false;
  // The period's start counts transaction ids, which no INSERT can set.
  bool by_transaction = false;
};

// Character sets whose text the utf8mb4 session carries unchanged both ways.
bool read_as_text(std::string_view charset) {
  return charset.empty() || charset == "utf8mb4" || charset == "utf8mb3" || charset == "utf8";
}

// How the dump reads a column of `data_type`, stored in `charset` (empty for none), without
// loss: what it selects, and the introducer its value is then written with.
// The server's text of a FLOAT keeps 6 significant digits; as a DOUBLE (the same value,
// widened exactly) its text is the shortest that reads back to that value, which the server
// then narrows to the same FLOAT. DOUBLE columns are read the same way, whatever display width
// they were given (a column of fixed decimals gives them, which the column rounds to again as
// it did when the value was stored). "+ 0e0" rather than CAST(... AS DOUBLE), which older
// MySQL servers lack.
// An ENUM or SET is read as its number (the member's index, the members' bits), which an
// INSERT sets as it is: as text, the invalid value's index 0 would come back as the member
// '' and a SET's empty member would be lost.
// Text in any other character set than UTF-8 is read as the bytes stored and written back as
// those bytes in that character set: through the utf8mb4 session a byte with no Unicode
// character would become '?', and two codes of one character (cp932's duplicates) one code.
// Every other type's text is exact: DECIMAL and integers as digits, YEAR as its number, BIT
// and bytes as hex.
struct ColumnRead {
  std::string select;
  std::string introducer;
};
ColumnRead value_read(const std::string& column, std::string_view data_type, std::string_view charset) {
  if (data_type == "float" || data_type == "double") return {"(" + sql_name(column) + " + 0e0)", {}};
  if (data_type == "enum" || data_type == "set") return {"(" + sql_name(column) + " + 0)", {}};
  if (!read_as_text(charset)) return {"CAST(" + sql_name(column) + " AS BINARY)", "_" + std::string(charset)};
  return {sql_name(column), {}};
}

Result<TableShape> table_shape(MySqlConnection& reader, const std::string& database, const std::string& table) {
  TableShape shape;
  auto type = reader.query("SELECT TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                           {database, table});
  if (!type) return fail(type.error());
  if (!type->rows.empty()) {
    shape.sequence = type->rows.front().text(0) == "SEQUENCE";
    shape.versioned = type->rows.front().text(0) == "SYSTEM VERSIONED";
  }
  // Only servers that version tables are asked for what names a period's columns.
  auto rows = reader.query(
      fmt::format("SELECT COLUMN_NAME, EXTRA, DATA_TYPE, CHARACTER_SET_NAME{} FROM INFORMATION_SCHEMA.COLUMNS "
                  "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                  shape.versioned ? ", GENERATION_EXPRESSION" : ""),
      {database, table});
  if (!rows) return fail(rows.error());
  bool period = false;
  const auto add = [&](const std::string& column, std::string_view data_type, std::string_view charset) {
    ColumnRead read = value_read(column, data_type, charset);
    shape.columns.push_back(column);
    shape.reads.push_back(std::move(read.select));
    shape.introducers.push_back(std::move(read.introducer));
  };
  for (const auto& row : rows->rows) {
    const std::string extra = row.text(1);
    const std::string expression = shape.versioned && !row.is_null(4) ? row.text(4) : std::string();
    if (expression == "ROW START" || expression == "ROW END") {
      period = true;
      shape.by_transaction = shape.by_transaction || row.text(2) == "bigint";
      add(row.text(0), row.text(2), row.text(3));
      continue;
    }
    const bool generated = extra.find("GENERATED") != std::string::npos || extra.find("VIRTUAL") != std::string::npos ||
                           extra.find("PERSISTENT") != std::string::npos;
    if (!generated) add(row.text(0), row.text(2), row.text(3));
  }
  // A period not named in the table's definition is the server's own pair of hidden columns.
  if (shape.versioned && !period) {
    add("row_start", "timestamp", {});
    add("row_end", "timestamp", {});
  }
  return shape;
}

// Why the history of a versioned table cannot be loaded back into this server, if it cannot.
Status history_loadable(MySqlConnection& reader, const TableShape& shape) {
  if (shape.by_transaction) {
    return fail(AppError::mysql_connection(
        "its history is kept by transaction id, which cannot be loaded back into a table, so a backup cannot hold it"));
  }
  auto settings = reader.query("SELECT @@session.system_versioning_insert_history, @@global.secure_timestamp");
  if (!settings || settings->rows.empty() || settings->rows.front().size() < 2) {
    return fail(AppError::mysql_connection(
        "this server cannot load a table's history back (it has no system_versioning_insert_history, which MariaDB "
        "10.11 and later have), so a backup cannot hold it"));
  }
  if (const std::string secure = settings->rows.front().text(1); secure != "NO") {
    return fail(AppError::mysql_connection(fmt::format(
        "this server's secure_timestamp is {}, which keeps a restore from loading a table's history back; set it to NO",
        secure)));
  }
  return {};
}

// Keeps the longest statement and refuses one the server would not take.
struct StatementLimit {
  std::size_t max_packet;
  std::size_t longest = 0;

  Status fits(std::size_t statement) {
    longest = std::max(longest, statement);
    // The server counts the command byte before the statement against its limit.
    if (statement + 1 <= max_packet) return {};
    return fail(AppError::mysql_connection(fmt::format(
        "a row needs a statement of {} bytes, more than the server's max_allowed_packet of {} bytes allows; raise "
        "max_allowed_packet (a restore needs it too)",
        statement, max_packet)));
  }
};

Status write_table(MySqlConnection& reader, TableFile& out, const std::string& database, const std::string& table,
                   bool structure_only, StatementLimit& limit, TableSqlFacts& facts) {
  auto shape = table_shape(reader, database, table);
  if (!shape) return fail(shape.error());
  facts.history = shape->versioned;
  // A history that could not be restored is no backup of it: the table fails, named.
  if (shape->versioned && !structure_only) {
    if (auto loadable = history_loadable(reader, *shape); !loadable) return loadable;
  }
  auto created = reader.query("SHOW CREATE TABLE " + sql_name(database) + "." + sql_name(table));
  if (!created) return fail(created.error());
  if (created->rows.empty() || created->rows.front().size() < 2 || created->rows.front().is_null(1)) {
    return fail(AppError::mysql_connection("no CREATE TABLE returned"));
  }
  std::string& b = out.buffer();
  // The rows go back as they are stored, whatever the keys, references and CHECK
  // constraints say of them now, under a mode of the file's own, not the server's global
  // one; the definition as it reads, every default of a TIMESTAMP in it (with
  // explicit_defaults_for_timestamp off, a server would give the first TIMESTAMP NOT NULL
  // one that the next UPDATE overwrites it with: set where a session may set it, MySQL from
  // 8.0.2, MariaDB from 10.3, which reads no "/*!" comment past 5.7); the session's settings
  // are put back at the end.
  b += fmt::format(
      "-- Table: {}\n-- Database: {}\n-- Generated by zelv-zentrix backup\n\n"
      "/*!40101 SET NAMES utf8mb4 */;\n/*!40103 SET TIME_ZONE='+00:00' */;\n"
      "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0, "
      "@OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
      "/*M!100201 SET @OLD_CHECK_CONSTRAINT_CHECKS=@@CHECK_CONSTRAINT_CHECKS, CHECK_CONSTRAINT_CHECKS=0 */;\n"
      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
      "/*!80002 SET @OLD_EXPLICIT_DEFAULTS_FOR_TIMESTAMP=@@EXPLICIT_DEFAULTS_FOR_TIMESTAMP, "
      "EXPLICIT_DEFAULTS_FOR_TIMESTAMP=1 */;\n"
      "/*M!100300 SET @OLD_EXPLICIT_DEFAULTS_FOR_TIMESTAMP=@@EXPLICIT_DEFAULTS_FOR_TIMESTAMP, "
      "EXPLICIT_DEFAULTS_FOR_TIMESTAMP=1 */;\n"
      "/*!40111 SET SQL_NOTES=0 */;\n\nDROP TABLE IF EXISTS {};\n{};\n",
      comment_text(table), comment_text(database), sql_name(table), created->rows.front().text(1));
  const auto finish = [&] {
    out.buffer() +=
        "/*!80002 SET EXPLICIT_DEFAULTS_FOR_TIMESTAMP=@OLD_EXPLICIT_DEFAULTS_FOR_TIMESTAMP */;\n"
        "/*M!100300 SET EXPLICIT_DEFAULTS_FOR_TIMESTAMP=@OLD_EXPLICIT_DEFAULTS_FOR_TIMESTAMP */;\n"
        "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
        "/*M!100201 SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS */;\n"
        "/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS, UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;\n";
    return out.flush();
  };
  // A sequence's one row is its state, without which it gives no value: it is kept even
  // where rows are not.
  if (structure_only && !shape->sequence) return finish();

  if (shape->columns.empty()) return finish();
  std::string column_list;
  for (const auto& c : shape->columns) {
    if (!column_list.empty()) column_list += ',';
    column_list += sql_name(c);
  }
  // One row a line, as the mysql client reads lines: a line of a megabyte costs it far more
  // than a thousand short ones.
  const std::string insert = fmt::format("INSERT INTO {} ({}) VALUES\n", sql_name(table), column_list);
  // Rows go in transactions of kCommitBytes, so a file cut short in a small table leaves
  // none of it committed.
  b += "\nSET autocommit=0;\n";
  if (shape->versioned) b += "SET SESSION system_versioning_insert_history = 1;\n";

  std::vector<SqlColumnKind> kinds;
  std::size_t statement_start = 0;
  bool in_statement = false;
  std::size_t uncommitted = 0;
  std::string read_list;
  for (const auto& r : shape->reads) {
    if (!read_list.empty()) read_list += ',';
    read_list += r;
  }
  auto streamed = reader.stream(
      fmt::format("SELECT {} FROM {}.{}{}", read_list, sql_name(database), sql_name(table),
                  shape->versioned ? " FOR SYSTEM_TIME ALL" : ""),
      [&](const std::vector<SqlColumnKind>& k) -> Status {
        kinds = k;
        return {};
      },
      [&](const clients::SqlRowView& row) -> Status {
        std::string& buf = out.buffer();
        std::size_t row_start = 0;
        if (!in_statement) {
          statement_start = buf.size();
          buf += insert;
          in_statement = true;
        } else {
          row_start = buf.size();
          buf += ",\n";
        }
        buf += '(';
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (i != 0) buf += ',';
          if (!row[i]) {
            buf += "NULL";
          } else if (!shape->introducers[i].empty()) {
            // The session's utf8mb4 ends quoted text where this does: none of its
            // multi-byte sequences holds a quote or a backslash.
            buf += shape->introducers[i];
            append_quoted(buf, *row[i]);
          } else {
            append_sql_literal(buf, kinds[i], *row[i]);
          }
        }
        buf += ')';
        // A large row that would take the statement past the server's limit starts one of
        // its own.
        if (row_start != 0 && buf.size() - statement_start + 1 > limit.max_packet) {
          std::string values = buf.substr(row_start + 2);
          buf.resize(row_start);
          if (auto fits = limit.fits(buf.size() - statement_start); !fits) return fits;
          buf += ";\n";
          uncommitted += buf.size() - statement_start;
          statement_start = buf.size();
          buf += insert;
          buf += values;
        }
        if (const std::size_t statement = buf.size() - statement_start; statement >= kStatementBytes) {
          if (auto fits = limit.fits(statement); !fits) return fits;
          buf += ";\n";
          in_statement = false;
          uncommitted += statement;
          if (uncommitted >= kCommitBytes) {
            buf += "COMMIT;\n";
            uncommitted = 0;
          }
          return out.flush_if_full();
        }
        return {};
      });
  if (!streamed) return streamed;
  if (in_statement) {
    if (auto fits = limit.fits(b.size() - statement_start); !fits) return fits;
    b += ";\n";
  }
  b += "COMMIT;\n";
  return finish();
}

}  // namespace

Result<TableSqlFacts> dump_table_sql(MySqlConnection& reader, const std::string& database, const std::string& table,
                                     bool structure_only, const SqlSink& sink, std::size_t max_packet) {
  TableFile out(sink);
  StatementLimit limit{max_packet};
  TableSqlFacts facts;
  if (Status written = write_table(reader, out, database, table, structure_only, limit, facts); !written) {
    return fail(AppError::mysql_connection(
        fmt::format("dump failed for {}.{}: {}", database, table, written.error().message)));
  }
  facts.longest_statement = limit.longest;
  return facts;
}

}  // namespace zentrix::backup
