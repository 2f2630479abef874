#include "backup/restore.h"

#include <algorithm>
#include <optional>
#include <vector>


#include <fmt/format.h>
#include <zip.h>

#include "backup/dump.h"
#include "backup/history.h"
#include "backup/logger.h"
#include "backup/mysql_access.h"
#include "backup/run.h"
#include "backup/turn.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "os/file.h"
#include "os/temp_dir.h"
#include "releases/download_check.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

// What the client reports on failure is kept; a restore's chatter beyond this is dropped.
constexpr std::size_t kClientOutputLimit = 64 * 1024;

constexpr std::string_view kObjectKinds[] = {"tables", "views", "triggers", "routines", "events"};

std::string stderr_text(const os::CommandOutput& out) {
  return std::string(base::trim(base::to_valid_utf8(out.stderr_text)));
}

Status run_client(os::Command command, bool local, std::string_view failure) {
  command.description = local ? "Run mysql" : "Run docker exec mysql";
  command.output_limit = kClientOutputLimit;
  auto out = os::run_command(command);
  if (!out) {
    return fail(AppError::mysql_connection(
        fmt::format("{}: {}", local ? "Failed to run mysql" : "Failed to run docker exec mysql", out.error().message)));
  }
  if (!out->success()) return fail(AppError::mysql_connection(fmt::format("{}: {}", failure, stderr_text(*out))));
  return {};
}

// Names whose joining would leave the folder: absolute, with a drive, or with "..".
bool escapes_folder(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (first && part.find(':') != std::string_view::npos) return true;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

Status write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target, std::string_view name,
                   releases::UnpackBudget& budget) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(AppError::io(ec));
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (!entry) return fail(AppError::io(zip_strerror(archive)));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{entry};
  auto out = os::StreamFile::create_private(target);
  if (!out) return fail(out.error());
  std::vector<char> buffer(1 << 20);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(AppError::io(fmt::format("{}: {}", target.filename().string(), zip_file_strerror(entry))));
    if (n == 0) break;
    // Counted as it is read: the size an entry declares is the archive's word only.
    written += static_cast<std::uint64_t>(n);
    if (!budget.fits(written)) return fail(budget.refusal(name));
    if (auto w = out->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
  }
  budget.spend(written);
  return {};
}

bool has_manifest(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / kManifestFile, ec);
}

std::optional<fs::path> structured_root(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && has_manifest(it->path())) return it->path();
  }
  if (has_manifest(folder)) return folder;
  return std::nullopt;
}

// The .sql files of one kind's folder, by name as byte strings.
Result<std::vector<fs::path>> sql_files(const fs::path& dir) { return os::files_with_extension(dir, ".sql"); }

struct DatabaseFolder {
  fs::path path;
  std::string database;
};

bool is_system_schema_name(std::string_view name) {
  // Compared without case: a server that folds names to lower case would take "MySQL" as "mysql".
  return std::any_of(std::begin(kSystemSchemas), std::end(kSystemSchemas),
                     [&](std::string_view schema) { return base::lower(name) == schema; });
}

// The database folders of the archive's root, in listing order, before anything is run: a
// folder for a system schema refuses the whole restore while nothing has been touched yet.
Result<std::vector<DatabaseFolder>> database_folders(const fs::path& root, std::string_view backup_id) {
  std::vector<DatabaseFolder> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(AppError::io(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string folder_name = it->path().filename().string();
    if (!base::is_valid_utf8(folder_name)) return fail(AppError::internal("Invalid directory name in backup"));
    if (folder_name == kServerFilesFolder) continue;
    std::string database = database_from_folder_name(folder_name);
    if (is_system_schema_name(database)) {
      return fail(AppError::validation(fmt::format(
          "Backup '{}' holds the system schema '{}': the system schemas (mysql, information_schema, "
          "performance_schema, sys) are never restored. Nothing was restored.",
          backup_id, database)));
    }
    out.push_back({it->path(), std::move(database)});
  }
  if (ec) return fail(AppError::io(ec));
  return out;
}

Status restore_structured(const config::ZentrixConfig& config, const fs::path& root, std::string_view backup_id) {
  logger()->info("Restoring structured backup: {}", backup_id);
  auto folders = database_folders(root, backup_id);
  if (!folders) return fail(folders.error());
  if (folders->empty()) {
    return fail(AppError::not_found_sentence(
        fmt::format("Backup '{}' has nothing to restore: its archive holds no database", backup_id)));
  }
  std::vector<std::string> failed;
  for (const DatabaseFolder& folder : *folders) {
    const std::string& database = folder.database;
    if (auto made = run_mysql_statement(config, fmt::format("CREATE DATABASE IF NOT EXISTS `{}`",
                                                            escape_backticks(database)));
        !made) {
      return made;
    }
    for (std::string_view kind : kObjectKinds) {
      const fs::path dir = folder.path / kind;
      std::error_code dir_ec;
      if (!fs::is_directory(dir, dir_ec)) continue;
      auto files = sql_files(dir);
      if (!files) return fail(files.error());
      for (const fs::path& file : *files) {
        if (auto ran = run_sql_file(config, file, database); !ran) {
          const std::string name = file.filename().string();
          logger()->warn("Failed to restore {}/{}/{}: {}", database, kind, name, ran.error().to_string());
          failed.push_back(fmt::format("{}/{}/{}", database, kind, name));
        }
      }
    }
  }
  if (!failed.empty()) {
    return fail(AppError::internal(fmt::format("Backup '{}' restored with {} failed object file(s): {}", backup_id,
                                               failed.size(), fmt::join(failed, ", "))));
  }
  return {};
}

Status restore_legacy(const config::ZentrixConfig& config, const fs::path& folder, std::string_view backup_id) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".sql") continue;
    logger()->info("Restoring legacy backup: {}", backup_id);
    return run_sql_file(config, it->path(), std::nullopt);
  }
  return fail(AppError::not_found_sentence("No restorable content found in backup zip"));
}

// Publishes a fetched copy (`tmp`, beside the local archive) under the local archive's name
// once it matches the checksum recorded when the backup was made. A copy that does not
// match is deleted and refused: the bucket and the LAN share are not this server's own
// disk, and anything fed from them runs as the MySQL account of the configuration.
Status publish_fetched(const fs::path& tmp, const fs::path& local, const BackupRecord& record,
                       std::string_view source) {
  std::error_code ec;
  if (!record.sha256) {
    logger()->warn("Backup {} has no recorded checksum (it was made before checksums were kept): its {} copy is used "
                   "unchecked",
                   record.id, source);
  } else {
    auto got = releases::file_sha256_hex(tmp);
    if (!got) {
      fs::remove(tmp, ec);
      return fail(got.error());
    }
    if (*got != base::lower(*record.sha256)) {
      fs::remove(tmp, ec);
      return fail(AppError::validation(fmt::format(
          "The {} copy of backup '{}' does not match the checksum recorded when it was made (sha256 {}, recorded {}); "
          "it is not restored.",
          source, record.id, *got, *record.sha256)));
    }
  }
  fs::rename(tmp, local, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(AppError::io(ec));
  }
  return {};
}

// Fetches the archive from the backup bucket into the local path; false when it is not
// there. A copy that does not match its record leaves its refusal in `refused`.
bool fetch_from_bucket(const config::ZentrixConfig& config, const BackupRecord& record, base::SysTime now,
                       const fs::path& local, std::optional<AppError>& refused) {
  auto client = cloud::build_gcs_client(*config.gcs_credentials_path);
  if (!client) {
    logger()->warn("GCS client init failed: {}", client.error().to_string());
    return false;
  }
  // Uploads file the archive under the month the backup ran; older records may sit under
  // the month of a later upload, so the current month is the fallback.
  std::vector<std::string> objects = {backup_object_name(config.hospital_code, record.id, record.created_at)};
  if (const std::string current = backup_object_name(config.hospital_code, record.id, now); current != objects[0]) {
    objects.push_back(current);
  }
  const fs::path tmp = local.parent_path() / (local.filename().string() + ".tmp");
  for (const std::string& object : objects) {
    logger()->info("Downloading backup from GCS: {}", object);
    auto got = cloud::download_object_to_file(*client, cloud::backup_bucket(), object, tmp);
    if (!got) {
      logger()->warn("GCS download failed: {}", got.error().to_string());
      continue;
    }
    auto published = publish_fetched(tmp, local, record, "GCS");
    if (published) return true;
    logger()->warn("GCS download failed: {}", published.error().to_string());
    if (published.error().kind == ErrorKind::Validation) refused = published.error();
  }
  return false;
}

// Copies the LAN share's archive to the local path, checked as a bucket copy is.
Status fetch_from_lan(const fs::path& lan_archive, const fs::path& local, const BackupRecord& record) {
  const fs::path tmp = local.parent_path() / (local.filename().string() + ".tmp");
  if (auto copied = os::copy_file_flushed(lan_archive, tmp); !copied) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return copied;
  }
  return publish_fetched(tmp, local, record, "LAN");
}

}  // namespace

Status run_mysql_statement(const config::ZentrixConfig& config, const std::string& statement) {
  auto client = guarded_mysql_client(config, false);
  if (!client) return fail(client.error());
  client->command.argv.insert(client->command.argv.end(), {"-e", statement});
  return run_client(std::move(client->command), client->local, "mysql command failed");
}

Status run_sql_file(const config::ZentrixConfig& config, const fs::path& path, const std::optional<std::string>& database) {
  // The file is checked before any client is looked for.
  if (auto probe = os::StreamFile::open_read(path); !probe) return fail(probe.error());
  auto client = guarded_mysql_client(config, true);
  if (!client) return fail(client.error());
  // A name from an archive stays one argument of its own and cannot become an option.
  if (database) client->command.argv.push_back("--database=" + *database);
  client->command.stdin_from = path;
  return run_client(std::move(client->command), client->local, "mysql restore failed");
}

Status unpack_archive(const fs::path& archive_path, const fs::path& folder, const releases::UnpackLimits& limits) {
  auto budget = releases::UnpackBudget::for_target(folder, limits);
  if (!budget) return fail(budget.error());
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    AppError failure = AppError::io(fmt::format("{}: {}", archive_path.string(), zip_error_strerror(&e)));
    zip_error_fini(&e);
    return fail(failure);
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{archive};
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, 0);
    if (!raw) return fail(AppError::io(zip_strerror(archive)));
    const std::string_view name(raw);
    if (escapes_folder(name)) continue;
    const fs::path target = folder / fs::path(std::string(name)).relative_path();
    if (name.ends_with('/')) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return fail(AppError::io(ec));
      continue;
    }
    if (auto written = write_entry(archive, index, target, name, *budget); !written) return written;
  }
  return {};
}

Status restore_from_backup(std::string_view backup_id) {
  return restore_from_backup(backup_id, base::SysTime(std::chrono::system_clock::now()));
}

Status restore_from_backup(std::string_view backup_id, base::SysTime now) {
  auto turn = BackupTurn::take("restore");
  if (!turn) return fail(turn.error());
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  const config::ZentrixConfig& config = *loaded;
  auto history = load_backup_history();
  if (!history) return fail(history.error());
  const auto found = std::find_if(history->records.begin(), history->records.end(),
                                  [&](const BackupRecord& r) { return r.id == backup_id; });
  if (found == history->records.end()) return fail(AppError::not_found(fmt::format("Backup '{}'", backup_id)));
  const BackupRecord& record = *found;
  if (record.status != BackupStatus::Completed) {
    return fail(AppError::invalid_config(fmt::format("Backup '{}' is not in completed state (status: {})", backup_id,
                                                     backup_status_display(record.status))));
  }
  // The id names local files; one from an edited history must not climb out of the folder.
  if (auto fit = check_hospital_code_for_paths(record.id); !fit || record.id.empty()) {
    return fail(AppError::invalid_config(fmt::format("Backup id '{}' cannot be used as a file name", backup_id)));
  }

  const fs::path local = backups_dir() / backup_file_name(record.id);
  std::error_code ec;
  bool present = fs::exists(local, ec);
  std::optional<AppError> refused;
  if (!present && config.gcs_credentials_path && !config.gcs_credentials_path->empty()) {
    present = fetch_from_bucket(config, record, now, local, refused);
  }
  if (!present) {
    const bool lan = config.lan.enabled && !config.lan.path.empty() && check_hospital_code_for_paths(config.hospital_code);
    const fs::path lan_archive = fs::path(config.lan.path) / config.hospital_code / "backups" / backup_file_name(record.id);
    if (!lan || !fs::exists(lan_archive, ec)) {
      if (refused) return fail(*refused);
      return fail(AppError::invalid_config("Backup file not found locally, on GCS, or on LAN path."));
    }
    logger()->info("Restoring backup from LAN: {}", lan_archive.string());
    if (auto copied = fetch_from_lan(lan_archive, local, record); !copied) return copied;
  }

  auto work = os::PrivateTempDir::create("zelv-restore-");
  if (!work) return fail(work.error());
  if (auto unpacked = unpack_archive(local, work->path(), releases::unpack_limits(config)); !unpacked) return unpacked;
  const auto root = structured_root(work->path());
  Status restored = root ? restore_structured(config, *root, record.id) : restore_legacy(config, work->path(), record.id);
  if (!restored) return restored;
  logger()->info("Backup {} restored successfully", record.id);
  return {};
}

}  // namespace zentrix::backup
