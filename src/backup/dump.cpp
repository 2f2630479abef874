#include "backup/dump.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "backup/logger.h"
#include "backup/mysql_access.h"
#include "backup/progress.h"
#include "backup/table_reader.h"
#include "backup/zip_part.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url_text.h"
#include "base/utf8.h"
#include "clients/mysql_client.h"
#include "os/file.h"
#include "os/scheduling.h"
#include "os/thread_name.h"

namespace zentrix::backup {

namespace fs = std::filesystem;
using base::Json;
using clients::MySqlConnection;

namespace {

bool is_system_schema(std::string_view name) {
  return std::find(std::begin(kSystemSchemas), std::end(kSystemSchemas), name) != std::end(kSystemSchemas);
}

std::string ident(std::string_view name) { return "`" + escape_backticks(name) + "`"; }

Status make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return fail(AppError::io(ec));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The value of the named column of the first row, when it is there and not NULL.
std::optional<std::string> column_of_first_row(const clients::SqlResult& result, std::string_view column) {
  if (result.rows.empty()) return std::nullopt;
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (result.columns[i] == column && i < result.rows.front().size() && !result.rows.front().is_null(i)) {
      return result.rows.front().text(i);
    }
  }
  return std::nullopt;
}

bool dir_is_empty(const fs::path& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

// One table to dump: where its file goes in the archive and, once dumped, how it went.
struct TablePlan {
  std::string name;
  // A MariaDB sequence: a table of one row, the sequence's state, which a restore makes
  // before the tables whose defaults draw from it.
  bool sequence = false;
  std::optional<std::string> error{};
  // A system-versioned table, dumped with its history.
  bool history = false;
};

struct DatabasePlan {
  std::string name;
  std::vector<TablePlan> tables;
  std::vector<std::string> views;
};

// A word the server gave as a character set, collation or SQL mode: letters, digits, "_"
// and ",", nothing to quote.
bool plain_setting(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',';
  });
}

// The SET statements, one a line, that make a session as the one an object was made in, from
// the columns SHOW CREATE gives beside its text: sql_mode, time_zone (events),
// character_set_client and collation_connection. The text came over this program's utf8mb4
// link: a client character set of another kind is kept only where the text is ASCII, which
// reads the same in either.
std::string object_session(const clients::SqlResult& result, std::string_view text) {
  std::string out;
  if (const auto mode = column_of_first_row(result, "sql_mode"); mode && plain_setting(*mode)) {
    out += fmt::format("SET SESSION sql_mode = '{}';\n", *mode);
  } else if (!mode) {
    // An object the server keeps no mode for (a view) was read under the dump's own
    // mode, and is made under it again rather than the restoring server's global one.
    out += "SET SESSION sql_mode = '';\n";
  }
  if (const auto zone = column_of_first_row(result, "time_zone"); zone && !zone->empty()) {
    std::string quoted;
    for (char c : *zone) {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    out += fmt::format("SET SESSION time_zone = '{}';\n", quoted);
  }
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (const auto client = column_of_first_row(result, "character_set_client");
      client && !client->empty() && plain_setting(*client)) {
    out += fmt::format("SET SESSION character_set_client = {};\n", ascii ? *client : std::string("utf8mb4"));
  }
  if (const auto collation = column_of_first_row(result, "collation_connection");
      collation && !collation->empty() && plain_setting(*collation)) {
    out += fmt::format("SET SESSION collation_connection = {};\n", *collation);
  }
  return out;
}

struct Dumper {
  MySqlConnection& connection;
  BackupManifest& manifest;
  std::uint64_t tables_dumped = 0;

  void object_failed(std::string text) {
    ++manifest.failed_objects;
    logger()->warn("Skipping {}", text);
    manifest.errors.push_back(std::move(text));
  }

  void discovery_failed(std::string text) {
    logger()->warn("{}", text);
    manifest.errors.push_back(std::move(text));
  }

  // "USE `db`" then the SHOW CREATE statement; the DDL of the named column, after the
  // statements that give a session the SQL mode, character set and time zone the object
  // was made under.
  Result<std::string> ddl(const std::string& database, const std::string& show, std::string_view column,
                          std::string missing) {
    if (auto used = connection.execute("USE " + ident(database)); !used) return fail(used.error());
    auto result = connection.query(show);
    if (!result) return fail(result.error());
    auto text = column_of_first_row(*result, column);
    if (!text) return fail(AppError::mysql_connection(std::move(missing)));
    return object_session(*result, *text) + *text;
  }

  // The server's text when the SHOW CREATE VIEW just run warned that the view is invalid
  // (ER_VIEW_INVALID: what it reads is gone, or its definer lacks the rights).
  std::optional<std::string> view_warning() {
    constexpr std::uint64_t kViewInvalid = 1356;
    auto warnings = connection.query("SHOW WARNINGS");
    if (!warnings) return std::nullopt;
    for (const auto& row : warnings->rows) {
      if (row.size() >= 3 && row.as_u64(1) == kViewInvalid) return row.text(2);
    }
    return std::nullopt;
  }

  Result<std::vector<clients::SqlRow>> discover(const std::string& sql, const std::string& database) {
    auto result = connection.query(sql, {database});
    if (!result) return fail(result.error());
    return std::move(result->rows);
  }

  // Objects the listing named that a backup cannot hold, failed once the plan is done.
  std::vector<std::string> unknown{};

  // The database's tables, sequences and views, in the server's listing order; none when
  // the listing failed (reported).
  std::optional<DatabasePlan> plan_database(const std::string& database) {
    auto listing = connection.query("SHOW FULL TABLES FROM " + ident(database));
    if (!listing) {
      discovery_failed(fmt::format("Failed to discover tables for {}: {}", database, listing.error().to_string()));
      return std::nullopt;
    }
    DatabasePlan plan;
    plan.name = database;
    for (const auto& row : listing->rows) {
      if (row.size() < 2) continue;
      const std::string type = row.text(1);
      if (type == "BASE TABLE" || type == "SEQUENCE") {
        plan.tables.push_back({.name = row.text(0), .sequence = type == "SEQUENCE"});
      } else if (type == "VIEW") {
        plan.views.push_back(row.text(0));
      } else {
        unknown.push_back(fmt::format("{}.{} ({}): not a kind of object a backup holds", database, row.text(0), type));
      }
    }
    return plan;
  }

  // Everything but the tables' rows, once the tables of the plan were dumped; the
  // database goes into the manifest when anything of it was written.
  Status finish_database(const fs::path& root, const DatabasePlan& plan) {
    const std::string& database = plan.name;
    const fs::path db_dir = root / database_folder_name(database);
    if (auto made = make_dir(db_dir); !made) return made;
    DatabaseBackupInfo info;
    info.name = database;
    if (auto defaults = connection.query("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                                         "INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = ?",
                                         {database});
        defaults && !defaults->rows.empty() && defaults->rows.front().size() >= 2) {
      info.character_set = defaults->rows.front().text(0);
      info.collation = defaults->rows.front().text(1);
    }
    for (const TablePlan& table : plan.tables) {
      ++manifest.total_objects;
      if (table.error) {
        object_failed(
            fmt::format("{}.{} ({}): {}", database, table.name, table.sequence ? "sequence" : "table", *table.error));
        continue;
      }
      if (table.sequence) {
        info.sequences.push_back(table.name);
        continue;
      }
      info.tables.push_back(table.name);
      if (table.history) info.history.push_back(table.name);
      ++tables_dumped;
    }

    if (!plan.views.empty()) {
      const fs::path dir = db_dir / "views";
      if (auto made = make_dir(dir); !made) return made;
      for (const auto& view : plan.views) {
        ++manifest.total_objects;
        auto text = ddl(database, "SHOW CREATE VIEW " + ident(view), "Create View",
                        fmt::format("No DDL returned for view {}.{}", database, view));
        if (!text) {
          object_failed(fmt::format("{}.{} (view): {}", database, view, text.error().to_string()));
          continue;
        }
        // The server shows a view whose tables, columns or functions are gone with a
        // warning: it is kept as it is, and named, since no restore can make it work.
        if (auto broken = view_warning(); broken) {
          logger()->warn("Backup: view {}.{} is broken on the server ({}); it is kept as it is and listed under "
                         "broken_views in the manifest",
                         database, view, *broken);
          info.broken_views.push_back(view);
        }
        auto written = os::write_file_atomic(
            dir / (object_file_name(view) + ".sql"),
            fmt::format("-- View: {}\n-- Database: {}\n-- Generated by zelv-zentrix backup\n\n{}\n", comment_text(view),
                        comment_text(database), *text));
        if (!written) return written;
        info.views.push_back(view);
      }
    }

    if (auto done = dump_kind(db_dir, database, info.triggers, "trigger", "triggers",
                              "SELECT TRIGGER_NAME FROM INFORMATION_SCHEMA.TRIGGERS WHERE TRIGGER_SCHEMA = ? "
                              "ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER");
        !done) {
      return done;
    }
    if (auto done = dump_routines(db_dir, database, info.routines); !done) return done;
    if (auto done = dump_kind(db_dir, database, info.events, "event", "events",
                              "SELECT EVENT_NAME FROM INFORMATION_SCHEMA.EVENTS WHERE EVENT_SCHEMA = ?");
        !done) {
      return done;
    }

    const bool has_tables =
        std::any_of(plan.tables.begin(), plan.tables.end(), [](const TablePlan& t) { return !t.sequence; });
    if (has_tables && info.tables.empty()) manifest.empty_databases.push_back(database);
    for (const char* kind : {"views", "triggers", "routines", "events"}) {
      if (dir_is_empty(db_dir / kind)) remove_quietly(db_dir / kind);
    }
    // A database with nothing in it is kept, as its empty folder: a restore makes it again.
    if (!plan.tables.empty() && info.tables.empty() && info.sequences.empty() && info.views.empty() &&
        info.triggers.empty() && info.routines.empty() && info.events.empty()) {
      if (dir_is_empty(db_dir)) remove_quietly(db_dir);
      return {};
    }
    manifest.databases.push_back(std::move(info));
    return {};
  }

  // `text` is the object's session statements, one a line, then its CREATE.
  static std::string delimited_file(std::string_view heading, std::string_view database, std::string_view text) {
    std::size_t create = 0;
    while (text.substr(create).starts_with("SET SESSION ")) {
      const std::size_t eol = text.find('\n', create);
      if (eol == std::string_view::npos) break;
      create = eol + 1;
    }
    const std::string_view session = text.substr(0, create);
    text.remove_prefix(create);
    return fmt::format(
        "-- {}\n-- Database: {}\n-- Generated by zelv-zentrix backup\n\n{}DELIMITER ;;\n{};;\nDELIMITER ;\n", heading,
        comment_text(database), session, text);
  }

  // Triggers and events: one name column, "SHOW CREATE {KIND} `name`".
  Status dump_kind(const fs::path& db_dir, const std::string& database, std::vector<std::string>& written_names,
                   std::string_view kind, std::string_view folder, const std::string& sql) {
    auto names = discover(sql, database);
    if (!names) {
      discovery_failed(fmt::format("Failed to discover {}s for {}: {}", kind, database, names.error().to_string()));
      return {};
    }
    if (names->empty()) return {};
    const fs::path dir = db_dir / folder;
    if (auto made = make_dir(dir); !made) return made;
    const std::string upper = kind == "trigger" ? "TRIGGER" : "EVENT";
    const std::string column = kind == "trigger" ? "SQL Original Statement" : "Create Event";
    const std::string title = capitalize(kind);
    for (const auto& row : *names) {
      const std::string name = row.text(0);
      ++manifest.total_objects;
      auto text = ddl(database, fmt::format("SHOW CREATE {} {}", upper, ident(name)), column,
                      fmt::format("No DDL returned for {} {}.{}", kind, database, name));
      if (!text) {
        object_failed(fmt::format("{}.{} ({}): {}", database, name, kind, text.error().to_string()));
        continue;
      }
      auto written = os::write_file_atomic(dir / (object_file_name(name) + ".sql"),
                                           delimited_file(fmt::format("{}: {}", title, comment_text(name)), database, *text));
      if (!written) return written;
      written_names.push_back(name);
    }
    return {};
  }

  Status dump_routines(const fs::path& db_dir, const std::string& database, std::vector<std::string>& written_names) {
    auto rows = discover("SELECT ROUTINE_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES WHERE ROUTINE_SCHEMA = ?",
                         database);
    if (!rows) {
      discovery_failed(fmt::format("Failed to discover routines for {}: {}", database, rows.error().to_string()));
      return {};
    }
    if (rows->empty()) return {};
    const fs::path dir = db_dir / "routines";
    if (auto made = make_dir(dir); !made) return made;
    std::set<std::string> files;
    for (const auto& row : *rows) {
      const std::string name = row.text(0);
      const std::string type = row.text(1);
      const std::string lower_type = base::lower(type);
      ++manifest.total_objects;
      // The type goes into the statement as a keyword: only the two the server can show.
      Result<std::string> text = fail(AppError::mysql_connection(fmt::format("unsupported routine type {}", type)));
      if (type == "PROCEDURE" || type == "FUNCTION") {
        text = ddl(database, fmt::format("SHOW CREATE {} {}", type, ident(name)), "Create " + capitalize(type),
                   fmt::format("No DDL returned for {} {}.{}", lower_type, database, name));
      }
      if (!text) {
        object_failed(fmt::format("{}.{} ({}): {}", database, name, lower_type, text.error().to_string()));
        continue;
      }
      // A procedure and a function may share a name: the second gets its type in the file name.
      std::string file = object_file_name(name) + ".sql";
      if (files.contains(file)) file = object_file_name(name) + "." + lower_type + ".sql";
      files.insert(file);
      auto written = os::write_file_atomic(
          dir / file, delimited_file(fmt::format("{}: {}", capitalize(type), comment_text(name)), database, *text));
      if (!written) return written;
      written_names.push_back(name);
    }
    return {};
  }
};

}  // namespace

std::string escape_backticks(std::string_view name) {
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out;
}

std::string capitalize(std::string_view word) {
  std::string out = base::lower(word);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string object_file_name(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  for (char c : name) {
    switch (c) {
      case '%': out += "%25"; break;
      case '/': out += "%2F"; break;
      case '\\': out += "%5C"; break;
      case '\0': out += "%00"; break;
      default: out += c;
    }
  }
  return out;
}

std::string database_folder_name(std::string_view database) {
  std::string name = object_file_name(database);
  if (name.starts_with('_')) name.replace(0, 1, "%5F");
  if (name == kManifestFile) name = "manifest%2Ejson";
  return name;
}

std::string database_from_folder_name(std::string_view folder) { return base::percent_decode(folder, false); }

std::string comment_text(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

Json backup_manifest_to_json(const BackupManifest& m) {
  Json databases = Json::array();
  for (const auto& d : m.databases) {
    Json database{{"name", d.name},         {"tables", d.tables}, {"views", d.views},
                  {"triggers", d.triggers}, {"routines", d.routines}, {"events", d.events}};
    database["sequences"] = d.sequences;
    database["history"] = d.history;
    if (!d.broken_views.empty()) database["broken_views"] = d.broken_views;
    if (!d.character_set.empty()) database["character_set"] = d.character_set;
    if (!d.collation.empty()) database["collation"] = d.collation;
    databases.push_back(std::move(database));
  }
  Json j{{"databases", std::move(databases)}, {"total_objects", m.total_objects},
         {"failed_objects", m.failed_objects}, {"errors", m.errors}, {"empty_databases", m.empty_databases}};
  j["longest_statement"] = m.longest_statement;
  if (m.binlog_start) j["binlog_start"] = Json{{"file", m.binlog_start->file}, {"position", m.binlog_start->position}};
  return j;
}

Result<std::optional<BinlogPosition>> manifest_binlog_start(const nlohmann::json& manifest) {
  const auto start = manifest.find("binlog_start");
  if (start == manifest.end()) return std::optional<BinlogPosition>();
  const auto file = start->is_object() ? start->find("file") : start->end();
  const auto position = start->is_object() ? start->find("position") : start->end();
  if (!start->is_object() || file == start->end() || !file->is_string() || position == start->end() ||
      !position->is_number_unsigned()) {
    return fail(AppError::validation(fmt::format("its binlog_start is not a log file and position: {}",
                                                 start->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace))));
  }
  return std::optional<BinlogPosition>(BinlogPosition{file->get<std::string>(), position->get<std::uint64_t>()});
}

namespace {

// Table files are deflated by the worker that dumps them, as they are made, into ZIP
// files of their own that hold at most this many entries or plain bytes; the archive then
// copies those entries as they are, so compression runs on every worker at once and the
// archive's own pass only moves bytes.
constexpr std::size_t kPartEntries = 64;
constexpr std::uint64_t kPartPlainBytes = std::uint64_t{256} << 20;

// The ZIP files one worker fills with the tables it dumps.
class PartWriter {
 public:
  PartWriter(fs::path dir, unsigned worker) : dir_(std::move(dir)), worker_(worker) {}

  // An entry named `entry`, to be written and then ended or abandoned.
  Status begin(const std::string& entry) {
    if (!zip_) {
      path_ = dir_ / fmt::format("part-{}-{}.zip", worker_, next_++);
      auto created = ZipPartWriter::create(path_);
      if (!created) return fail(created.error());
      zip_.emplace(*std::move(created));
    }
    return zip_->begin(entry);
  }
  Status write(std::string_view bytes) { return zip_->write(bytes); }
  void abandon() { zip_->abandon(); }
  Status end() {
    if (auto ended = zip_->end(); !ended) return ended;
    if (zip_->entries() >= kPartEntries || zip_->plain_bytes() >= kPartPlainBytes) return close();
    return {};
  }

  Status close() {
    if (!zip_) return {};
    Status closed = zip_->close();
    zip_.reset();
    if (!closed) return closed;
    parts_.push_back(path_);
    return {};
  }

  [[nodiscard]] const std::vector<fs::path>& parts() const { return parts_; }

 private:
  fs::path dir_;
  unsigned worker_ = 0;
  unsigned next_ = 0;
  std::optional<ZipPartWriter> zip_;
  fs::path path_;
  std::vector<fs::path> parts_;
};

struct TableJob {
  TablePlan* plan = nullptr;
  std::string database;
  std::string entry;
  std::uint64_t estimate = 0;
};

// Rough sizes from the server's statistics, so the largest tables start first and none
// finishes last alone.
std::map<std::pair<std::string, std::string>, std::uint64_t> table_sizes(MySqlConnection& control) {
  std::map<std::pair<std::string, std::string>, std::uint64_t> sizes;
  auto rows = control.query(
      "SELECT TABLE_SCHEMA, TABLE_NAME, DATA_LENGTH FROM INFORMATION_SCHEMA.TABLES "
      "WHERE TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')");
  if (!rows) return sizes;
  for (const auto& row : rows->rows) {
    if (row.size() < 3) continue;
    sizes[{row.text(0), row.text(1)}] = row.as_u64(2).value_or(0);
  }
  return sizes;
}

// Connections the server can still take (max_connections less those open); none when
// it does not say.
std::optional<std::uint64_t> free_connections(MySqlConnection& control) {
  auto max = control.query("SELECT @@max_connections");
  auto open = control.query("SHOW GLOBAL STATUS LIKE 'Threads_connected'");
  if (!max || !open || max->rows.empty() || open->rows.empty() || open->rows.front().size() < 2) return std::nullopt;
  const auto limit = max->rows.front().as_u64(0);
  const auto used = open->rows.front().as_u64(1);
  if (!limit || !used) return std::nullopt;
  return *limit > *used ? *limit - *used : 0;
}

// Runs the jobs on the snapshot's readers, largest first; a table that fails is noted in
// its plan, a part that cannot be written fails the dump.
Result<std::vector<fs::path>> dump_tables(TableSnapshot& snapshot, std::vector<TableJob>& jobs, bool structure_only,
                                          const fs::path& scratch, const TableProgress& progress,
                                          std::size_t max_packet, std::atomic<std::size_t>& longest) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const TableJob& a, const TableJob& b) { return a.estimate > b.estimate; });
  ProgressCounter counter("Backup", "tables dumped", jobs.size(), progress);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<AppError> fatal;
  std::vector<fs::path> parts;
  const auto work = [&](unsigned worker) {
    MySqlConnection& reader = snapshot.readers[worker];
    PartWriter writer(scratch, worker);
    Status outcome;
    for (std::size_t i; outcome && !stop && (i = next++) < jobs.size();) {
      TableJob& job = jobs[i];
      outcome = writer.begin(job.entry);
      if (!outcome) break;
      // A part that cannot be written ends the dump; a table the server fails is noted.
      Status written;
      auto dumped = dump_table_sql(reader, job.database, job.plan->name, structure_only,
                                   [&](std::string_view bytes) { return written = writer.write(bytes); }, max_packet);
      if (!written) {
        outcome = written;
      } else if (!dumped) {
        writer.abandon();
        job.plan->error = dumped.error().to_string();
      } else {
        job.plan->history = dumped->history;
        outcome = writer.end();
        std::size_t seen = longest.load();
        while (dumped->longest_statement > seen && !longest.compare_exchange_weak(seen, dumped->longest_statement)) {
        }
      }
      counter.step();
    }
    if (outcome) outcome = writer.close();
    std::lock_guard lock(mutex);
    if (!outcome) {
      stop = true;
      if (!fatal) fatal = outcome.error();
    }
    parts.insert(parts.end(), writer.parts().begin(), writer.parts().end());
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < snapshot.readers.size(); ++w) {
      threads.emplace_back([&, w] {
        os::name_this_thread(fmt::format("backup-dump-{}", w));
        work(w);
      });
    }
    work(0);
  }
  if (fatal) return fail(*fatal);
  return parts;
}

}  // namespace

Result<DumpResult> dump_databases(std::string_view backup_id, const config::ZentrixConfig& config, BackupType type,
                                  const fs::path& work_parent, const TableProgress& progress) {
  auto folder = os::PrivateTempDir::create(fmt::format("{}.dump-", backup_id), work_parent);
  if (!folder) return fail(folder.error());
  auto scratch = os::PrivateTempDir::create(fmt::format("{}.tables-", backup_id), work_parent);
  if (!scratch) return fail(scratch.error());
  const clients::MySqlOptions options = mysql_pool_from_config(config);
  auto connection = MySqlConnection::connect(options);
  if (!connection) return fail(AppError::mysql_connection(connection.error().message));
  if (auto fixed = set_reading_session(*connection); !fixed) return fail(AppError::mysql_connection(fixed.error().message));
  auto databases = connection->query("SHOW DATABASES");
  if (!databases) return fail(AppError::mysql_connection(databases.error().message));

  BackupManifest manifest;
  Dumper dumper{*connection, manifest};
  std::vector<DatabasePlan> plans;
  for (const auto& row : databases->rows) {
    const std::string name = row.text(0);
    if (is_system_schema(name)) continue;
    if (auto plan = dumper.plan_database(name)) plans.push_back(*std::move(plan));
  }
  std::vector<TableJob> jobs;
  const auto sizes = table_sizes(*connection);
  for (auto& plan : plans) {
    for (auto& table : plan.tables) {
      const auto size = sizes.find({plan.name, table.name});
      jobs.push_back({&table, plan.name,
                      fmt::format("{}/{}/{}.sql", database_folder_name(plan.name),
                                  table.sequence ? "sequences" : "tables", object_file_name(table.name)),
                      size == sizes.end() ? 0 : size->second});
    }
  }

  // A server that answers and holds no table of its own has nothing to back up: said as
  // such, not as a connection that failed.
  if (jobs.empty()) {
    // SHOW DATABASES lists only what the account may see: no database at all is a matter
    // of its privileges, not proof that the server is empty.
    AppError nothing = AppError::validation(
        plans.empty() ? fmt::format("Nothing to back up: the account '{}' sees no database outside the system "
                                    "databases (the server has none, or the account's privileges show it none).",
                                    config.mysql_user)
                      : std::string("Nothing to back up: the databases the account sees hold no tables."));
    nothing.whole_sentence = true;
    return fail(std::move(nothing));
  }
  std::vector<fs::path> parts;
  {
    const unsigned workers = dump_worker_count(os::usable_cpu_count(), free_connections(*connection), jobs.size());
    auto snapshot = open_table_snapshot(*connection, options, workers);
    if (!snapshot) return fail(snapshot.error());
    manifest.binlog_start = snapshot->binlog_start;
    logger()->info("Backup: {} tables, {} at a time", jobs.size(), snapshot->readers.size());
    // A statement the server would not take back is refused as the table is dumped: the
    // backup fails naming it rather than making an archive that cannot be restored here.
    std::size_t max_packet = std::size_t{1} << 30;
    if (auto limit = connection->query("SELECT @@max_allowed_packet"); limit && !limit->rows.empty()) {
      if (auto bytes = limit->rows.front().as_u64(0)) max_packet = static_cast<std::size_t>(*bytes);
    }
    std::atomic<std::size_t> longest{0};
    auto dumped = dump_tables(*snapshot, jobs, type == BackupType::Partial, scratch->path(), progress, max_packet,
                              longest);
    if (!dumped) return fail(dumped.error());
    parts = *std::move(dumped);
    manifest.longest_statement = longest.load();
  }

  for (const auto& plan : plans) {
    if (auto done = dumper.finish_database(folder->path(), plan); !done) return fail(done.error());
  }
  for (std::string& unknown : dumper.unknown) {
    ++manifest.total_objects;
    dumper.object_failed(std::move(unknown));
  }
  if (dumper.tables_dumped == 0) {
    // Why, in the server's words: the first tables' reasons.
    constexpr std::size_t kNamed = 3;
    std::vector<std::string> reasons(manifest.errors.begin(),
                                     manifest.errors.begin() + std::min(kNamed, manifest.errors.size()));
    std::string text = "Backup failed: no tables were successfully dumped";
    if (!reasons.empty()) text += fmt::format(": {}", fmt::join(reasons, "; "));
    if (manifest.errors.size() > reasons.size()) text += fmt::format("; and {} more", manifest.errors.size() - reasons.size());
    return fail(AppError::mysql_connection(text));
  }
  auto written = os::write_file_atomic(folder->path() / kManifestFile, backup_manifest_to_json(manifest).dump(2));
  if (!written) return fail(written.error());
  return DumpResult{*std::move(folder), std::move(manifest), *std::move(scratch), std::move(parts)};
}


// ---- archive ---------------------------------------------------------------------

namespace {


std::string zip_text(zip_t* archive) { return zip_strerror(archive); }

Status stamp(zip_t* archive, zip_int64_t index) {
  if (index < 0 || zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kEntryDosTime, kEntryDosDate, 0) != 0) {
    return fail(AppError::io(zip_text(archive)));
  }
  return {};
}

Status add_dir(zip_t* archive, const std::string& name) {
  return stamp(archive, zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8));
}

Status add_file(zip_t* archive, const std::string& name, const fs::path& file) {
  // The file is read when the archive is closed, in pieces: nothing is held whole.
  zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
  if (!source) return fail(AppError::io(zip_text(archive)));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return fail(AppError::io(zip_text(archive)));
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
    return fail(AppError::io(zip_text(archive)));
  }
  return stamp(archive, index);
}

// Copies an entry of a part as it is: its deflated bytes and CRC are taken over unchanged.
Status add_copied(zip_t* archive, const std::string& name, zip_t* part, zip_uint64_t index) {
  zip_source_t* source = zip_source_zip(archive, part, index, ZIP_FL_COMPRESSED, 0, -1);
  if (!source) return fail(AppError::io(zip_text(archive)));
  const zip_int64_t added = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (added < 0) {
    zip_source_free(source);
    return fail(AppError::io(zip_text(archive)));
  }
  return stamp(archive, added);
}

// Where an entry of the archive comes from: a folder, a plain file of the dump folder or
// an entry of a part.
struct EntrySource {
  bool folder = false;
  fs::path plain;
  std::size_t part = 0;
  zip_uint64_t index = 0;
};

void add_parent_folders(std::map<std::string, EntrySource>& entries, const std::string& name) {
  for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
    entries.try_emplace(name.substr(0, at + 1), EntrySource{.folder = true});
  }
}

Status collect_tree(const fs::path& root, std::map<std::string, EntrySource>& entries) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    const std::string name = it->path().lexically_relative(root).generic_string();
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) entries[name + "/"] = EntrySource{.folder = true};
    else if (fs::is_regular_file(status)) entries[name] = EntrySource{.plain = it->path()};
  }
  if (ec) return fail(AppError::io(ec));
  return {};
}

struct PartsCloser {
  std::vector<zip_t*> parts;
  ~PartsCloser() {
    for (zip_t* p : parts) zip_discard(p);
  }
};

}  // namespace

Status write_backup_archive(const fs::path& dump_folder, std::string_view backup_id, const fs::path& archive_path,
                            const std::vector<fs::path>& compressed_parts) {
  // The parts are read when the archive is closed: they stay open until then.
  PartsCloser parts;
  std::map<std::string, EntrySource> entries;
  if (auto collected = collect_tree(dump_folder, entries); !collected) return collected;
  for (const fs::path& path : compressed_parts) {
    int error = 0;
    zip_t* part = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!part) return fail(AppError::io(fmt::format("{}: cannot open (libzip error {})", path.string(), error)));
    parts.parts.push_back(part);
    const zip_int64_t count = zip_get_num_entries(part, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(part, static_cast<zip_uint64_t>(i), 0);
      if (!raw) return fail(AppError::io(zip_text(part)));
      const std::string name(raw);
      add_parent_folders(entries, name);
      entries[name] = EntrySource{.part = parts.parts.size() - 1, .index = static_cast<zip_uint64_t>(i)};
    }
  }

  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(AppError::io(fmt::format("{}: {}", archive_path.string(), text)));
  }
  // Every name sorts after its folder's, so folders come before what they hold.
  Status built = add_dir(archive, fmt::format("{}/", backup_id));
  for (auto it = entries.begin(); built && it != entries.end(); ++it) {
    const std::string name = fmt::format("{}/{}", backup_id, it->first);
    const EntrySource& source = it->second;
    if (source.folder) built = add_dir(archive, name);
    else if (!source.plain.empty()) built = add_file(archive, name, source.plain);
    else built = add_copied(archive, name, parts.parts[source.part], source.index);
  }
  if (!built) {
    zip_discard(archive);
    return built;
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_text(archive);
    zip_discard(archive);
    return fail(AppError::io(text));
  }
  // The archive holds every table's rows: its owner only.
  if (auto st = os::set_mode(archive_path, os::kOwnerOnly); !st) return st;
  return {};
}

}  // namespace zentrix::backup
