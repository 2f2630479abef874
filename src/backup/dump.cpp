#include "backup/dump.h"

#include <algorithm>
#include <cctype>
#include <set>


#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "backup/logger.h"
#include "backup/mysql_access.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url_text.h"
#include "base/utf8.h"
#include "clients/mysql_client.h"
#include "os/file.h"

namespace zentrix::backup {

namespace fs = std::filesystem;
using base::Json;
using clients::MySqlConnection;

namespace {

constexpr std::string_view kMysqldumpMissing =
    "mysqldump not found locally and no running MySQL Docker container found. Install mysql-client or ensure the "
    "MySQL container is running.";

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

std::uint64_t tree_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

bool dir_is_empty(const fs::path& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

struct Dumper {
  const config::ZentrixConfig& config;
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

  // "USE `db`" then the SHOW CREATE statement; the DDL of the named column.
  Result<std::string> ddl(const std::string& database, const std::string& show, std::string_view column,
                          std::string missing) {
    if (auto used = connection.execute("USE " + ident(database)); !used) return fail(used.error());
    auto result = connection.query(show);
    if (!result) return fail(result.error());
    auto text = column_of_first_row(*result, column);
    if (!text) return fail(AppError::mysql_connection(std::move(missing)));
    return *text;
  }

  Result<std::vector<clients::SqlRow>> discover(const std::string& sql, const std::string& database) {
    auto result = connection.query(sql, {database});
    if (!result) return fail(result.error());
    return std::move(result->rows);
  }

  Status dump_database(const fs::path& root, const std::string& database, bool structure_only) {
    const fs::path db_dir = root / database_folder_name(database);
    if (auto made = make_dir(db_dir); !made) return made;
    auto listing = connection.query("SHOW FULL TABLES FROM " + ident(database));
    if (!listing) {
      discovery_failed(fmt::format("Failed to discover tables for {}: {}", database, listing.error().to_string()));
      return {};
    }
    DatabaseBackupInfo info;
    info.name = database;
    std::vector<std::string> tables, views;
    for (const auto& row : listing->rows) {
      if (row.size() < 2) continue;
      // MariaDB's SEQUENCE objects and any other kind are left out, as the server's
      // own table list does not make them tables or views.
      if (row.text(1) == "BASE TABLE") tables.push_back(row.text(0));
      else if (row.text(1) == "VIEW") views.push_back(row.text(0));
    }

    const fs::path tables_dir = db_dir / "tables";
    if (!tables.empty()) {
      if (auto made = make_dir(tables_dir); !made) return made;
      for (const auto& table : tables) {
        ++manifest.total_objects;
        auto dumped = dump_table(config, database, table, structure_only, tables_dir / (object_file_name(table) + ".sql"));
        if (!dumped) {
          object_failed(fmt::format("{}.{} (table): {}", database, table, dumped.error().to_string()));
          continue;
        }
        info.tables.push_back(table);
        ++tables_dumped;
      }
    }

    if (!views.empty()) {
      const fs::path dir = db_dir / "views";
      if (auto made = make_dir(dir); !made) return made;
      for (const auto& view : views) {
        ++manifest.total_objects;
        auto text = ddl(database, "SHOW CREATE VIEW " + ident(view), "Create View",
                        fmt::format("No DDL returned for view {}.{}", database, view));
        if (!text) {
          object_failed(fmt::format("{}.{} (view): {}", database, view, text.error().to_string()));
          continue;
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
                              "SELECT TRIGGER_NAME FROM INFORMATION_SCHEMA.TRIGGERS WHERE TRIGGER_SCHEMA = ?");
        !done) {
      return done;
    }
    if (auto done = dump_routines(db_dir, database, info.routines); !done) return done;
    if (auto done = dump_kind(db_dir, database, info.events, "event", "events",
                              "SELECT EVENT_NAME FROM INFORMATION_SCHEMA.EVENTS WHERE EVENT_SCHEMA = ?");
        !done) {
      return done;
    }

    if (!tables.empty() && tree_size(tables_dir) == 0) manifest.empty_databases.push_back(database);
    for (const char* kind : {"tables", "views", "triggers", "routines", "events"}) {
      if (dir_is_empty(db_dir / kind)) remove_quietly(db_dir / kind);
    }
    if (dir_is_empty(db_dir)) {
      remove_quietly(db_dir);
    } else {
      manifest.databases.push_back(std::move(info));
    }
    return {};
  }

  static std::string delimited_file(std::string_view heading, std::string_view database, std::string_view text) {
    return fmt::format("-- {}\n-- Database: {}\n-- Generated by zelv-zentrix backup\n\nDELIMITER ;;\n{};;\nDELIMITER ;\n",
                       heading, comment_text(database), text);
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

std::optional<BinlogPosition> binlog_position(MySqlConnection& connection) {
  auto status = connection.query("SHOW MASTER STATUS");
  if (!status || status->rows.empty() || status->rows.front().size() < 2) return std::nullopt;
  auto position = status->rows.front().as_u64(1);
  if (!position) return std::nullopt;
  return BinlogPosition{status->rows.front().text(0), *position};
}

std::string trimmed_stderr(const std::string& text) { return std::string(base::trim(base::to_valid_utf8(text))); }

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
    databases.push_back(Json{{"name", d.name},         {"tables", d.tables}, {"views", d.views},
                             {"triggers", d.triggers}, {"routines", d.routines}, {"events", d.events}});
  }
  Json j{{"databases", std::move(databases)}, {"total_objects", m.total_objects},
         {"failed_objects", m.failed_objects}, {"errors", m.errors}, {"empty_databases", m.empty_databases}};
  if (m.binlog_start) j["binlog_start"] = Json{{"file", m.binlog_start->file}, {"position", m.binlog_start->position}};
  return j;
}

Status dump_table(const config::ZentrixConfig& config, const std::string& database, const std::string& table,
                  bool structure_only, const fs::path& target) {
  return dump_table_with(config, mysqldump_location(), database, table, structure_only, target);
}

Status dump_table_with(const config::ZentrixConfig& config, const std::optional<std::string>& tool,
                       const std::string& database, const std::string& table, bool structure_only,
                       const fs::path& target) {
  os::Command command;
  command.output_limit = 1 << 20;
  std::string run_error;
  if (tool) {
    command.argv = local_tool_argv(*tool, config);
    command.argv.insert(command.argv.end(),
                        {"--skip-triggers", "--result-file=" + target.string(), "--single-transaction"});
    set_mysql_pwd(command, config.mysql_password);
    run_error = "Failed to run mysqldump: {}";
  } else {
    auto container = find_mysql_container();
    if (!container) return fail(AppError::mysql_connection(std::string(kMysqldumpMissing)));
    logger()->info("Using docker exec on container '{}' for mysqldump", *container);
    command = container_tool_command(*container, "mysqldump", config, false);
    command.output_limit = 1 << 20;
    command.argv.insert(command.argv.end(), {"--skip-triggers", "--single-transaction"});
    command.stdout_to = target;
    run_error = "Failed to run docker exec mysqldump: {}";
  }
  if (structure_only) command.argv.push_back("--no-data");
  // A database or table whose name starts with "-" is still a name, not an option.
  command.argv.insert(command.argv.end(), {"--", database, table});
  command.description = "mysqldump";

  auto out = os::run_command(command);
  if (!out) {
    remove_quietly(target);
    return fail(AppError::mysql_connection(fmt::format(fmt::runtime(run_error), out.error().message)));
  }
  if (!out->success()) {
    remove_quietly(target);
    return fail(AppError::mysql_connection(
        fmt::format("mysqldump failed for {}.{}: {}", database, table, trimmed_stderr(out->stderr_text))));
  }
  return {};
}

Result<DumpResult> dump_databases(std::string_view backup_id, const config::ZentrixConfig& config, BackupType type,
                                  const fs::path& work_parent) {
  auto folder = os::PrivateTempDir::create(fmt::format("{}.dump-", backup_id), work_parent);
  if (!folder) return fail(folder.error());
  auto connection = MySqlConnection::connect(mysql_pool_from_config(config));
  if (!connection) return fail(AppError::mysql_connection(connection.error().message));
  auto databases = connection->query("SHOW DATABASES");
  if (!databases) return fail(AppError::mysql_connection(databases.error().message));

  BackupManifest manifest;
  manifest.binlog_start = binlog_position(*connection);
  Dumper dumper{config, *connection, manifest};
  for (const auto& row : databases->rows) {
    const std::string name = row.text(0);
    if (is_system_schema(name)) continue;
    if (auto done = dumper.dump_database(folder->path(), name, type == BackupType::Partial); !done) {
      return fail(done.error());
    }
  }
  if (dumper.tables_dumped == 0) {
    return fail(AppError::mysql_connection("Backup failed: no tables were successfully dumped"));
  }
  auto written = os::write_file_atomic(folder->path() / kManifestFile, backup_manifest_to_json(manifest).dump(2));
  if (!written) return fail(written.error());
  return DumpResult{*std::move(folder), std::move(manifest)};
}

// ---- archive ---------------------------------------------------------------------

namespace {

// 1980-01-01 00:00:00 in MS-DOS form: the same bytes whatever the local time zone.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

std::string zip_text(zip_t* archive) { return zip_strerror(archive); }

Status stamp(zip_t* archive, zip_int64_t index) {
  if (index < 0 || zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kDosTime, kDosDate, 0) != 0) {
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

Status add_tree(zip_t* archive, const fs::path& root, std::string_view backup_id) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return fail(AppError::io(ec));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& entry : entries) {
      const std::string name = fmt::format("{}/{}", backup_id, entry.path().lexically_relative(root).generic_string());
      std::error_code type_ec;
      const auto status = entry.symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        if (auto added = add_dir(archive, name); !added) return added;
        stack.push_back(entry.path());
      } else if (fs::is_regular_file(status)) {
        if (auto added = add_file(archive, name, entry.path()); !added) return added;
      }
    }
  }
  return {};
}

}  // namespace

Status write_backup_archive(const fs::path& dump_folder, std::string_view backup_id, const fs::path& archive_path) {
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(AppError::io(fmt::format("{}: {}", archive_path.string(), text)));
  }
  Status built = add_dir(archive, fmt::format("{}/", backup_id));
  if (built) built = add_tree(archive, dump_folder, backup_id);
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
