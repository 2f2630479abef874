/*
 * Runs one backup from start to end and keeps its record in the history truthful along the way.
 * The public run_backup overloads all end in run_backup_recorded, which checks the settings, takes
 * the turn, claims an id, dumps the databases, packs the dump into a zip, flushes and fingerprints
 * it, and only then uploads it and copies it to the LAN. Once the id is claimed, failures up to
 * the finished archive, and objects left out of it, mark the record failed, while a failed upload
 * or LAN copy is logged and leaves the backup completed on this server. The history record is the
 * shared state: it is in progress from the claim until the last write, which is how
 * settle_interrupted_backups recognises a run that was cut off. The naming helpers here give the
 * ids, file names and bucket paths the run uses.
 */
#include "backup/run.h"

#include <algorithm>
#include <chrono>
#include <ctime>


#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/dump.h"
#include "backup/lan_path.h"
#include "backup/logger.h"
#include "backup/change_outcome.h"
#include "backup/turn.h"
#include "base/log.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "os/file.h"
#include "releases/download_check.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Ids and bucket folders are built from this UTC time, so they do not depend on the server's time
// zone or on daylight saving changes.
std::tm utc_tm(base::SysTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Puts the server's own settings beside the SQL files, inside the dump folder, so they end up in
// the same archive. Nothing here fails the backup: a settings or compose file that is not there is
// passed over.
void copy_server_files(const config::ZentrixConfig& config, const fs::path& dump_folder) {
  const fs::path target = dump_folder / kServerFilesFolder;
  const fs::path toml = config::config_path();
  if (is_regular(toml)) copy_server_file(target, toml, "zentrix/zentrix.toml");
  if (config.docker_compose_path.empty()) return;
  const fs::path compose = config.docker_compose_path;
  if (!is_regular(compose)) return;
  copy_server_file(target, compose, "docker/docker-compose.yml");
  std::error_code ec;
  // Only regular files directly in the env folder are taken, without descending. A missing folder
  // sets `ec` at once, so the loop body does not run.
  for (fs::directory_iterator it(compose.parent_path() / "env", ec), end; !ec && it != end; it.increment(ec)) {
    if (is_regular(it->path())) copy_server_file(target, it->path(), "docker/env/" + it->path().filename().string());
  }
}

// False covers every way of not reaching the bucket: no credentials, cloud backups switched off,
// no client, or a failed send. The caller stores the answer as the record's `uploaded` flag and
// goes on, since the local archive is already complete.
bool upload(const config::ZentrixConfig& config, const fs::path& archive, const std::string& id, base::SysTime now) {
  if (!config.gcs_credentials_path || config.gcs_credentials_path->empty()) return false;
  if (!config.backup_enabled) {
    logger()->info("Backup {} is kept on this server only: cloud backups are switched off (Enable Cloud Backups)", id);
    return false;
  }
  const std::string object = backup_object_name(config.hospital_code, id, now);
  auto client = cloud::build_gcs_client(*config.gcs_credentials_path);
  if (!client) {
    logger()->warn("GCS client init failed (backup saved locally): {}", client.error().to_string());
    return false;
  }
  auto sent = cloud::upload_object_from_file(*client, cloud::backup_bucket(), object, archive, "application/octet-stream");
  if (!sent) {
    logger()->warn("GCS upload failed (backup saved locally): {}", sent.error().to_string());
    return false;
  }
  logger()->info("Backup uploaded to GCS: {}", object);
  return true;
}

// Best effort: when Firestore cannot be reached or refuses the alert, that is only logged, and the
// outcome of the backup stays what it was.
void raise_alert(const config::ZentrixConfig& config, const std::string& id, const std::string& problems) {
  auto client = firestore::connect_firestore(config);
  if (!client) {
    logger()->warn("Backup alert: Firestore unavailable: {}", client.error().to_string());
    return;
  }
  auto pushed = firestore::create_alert(
      *client, config.hospital_code, "critical", "backup_suspect", "Backup looks incomplete",
      fmt::format("Backup {} finished but {}. Check the MySQL login and the database before relying on it.", id,
                  problems));
  if (!pushed) logger()->warn("Backup alert: failed to push: {}", pushed.error().to_string());
}

// A size that cannot be read comes back as 0, which last_good_size takes as unknown and replaces
// with the record's whole megabytes.
std::uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Picks the first free id and records the backup as in progress, under the history's
// lock so that two runs in the same minute never take the same id.
Result<std::string> claim_id(const std::string& base_id, BackupType type, base::SysTime now) {
  std::string chosen;
  // Choosing the id and adding its record happen in the same locked change, because an id chosen
  // outside it could be taken by another run before the record was written. `chosen` lives outside
  // the lambda so that it can be returned afterwards.
  auto claimed = change_backup_history([&](std::vector<BackupRecord>& records) -> Status {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    chosen = base_id;
    // The first run of a minute gets the plain id, the next ones "-2", "-3" and so on. With "X"
    // and "X-2" taken, n goes from 2 to 3 and "X-3" is chosen.
    for (std::uint64_t n = 2; backup_id_taken(ids, chosen); ++n) chosen = fmt::format("{}-{}", base_id, n);
    BackupRecord record;
    record.id = chosen;
    record.type = type;
    // Recorded before any work file exists, so a run killed at a later point leaves a record by
    // which its leftovers can be found and removed.
    record.status = BackupStatus::InProgress;
    record.created_at = now;
    records.push_back(std::move(record));
    return {};
  });
  if (!claimed) return fail(claimed.error());
  return chosen;
}

// The result of this write is dropped because the caller is already returning the error that
// matters. A record that stays in progress for that reason is settled later as interrupted.
void record_failure(const std::string& id, const AppError& error) {
  (void)update_backup_record(id, BackupStatus::Failed, 0, false, false, error.to_string());
}

// What the dump left out: the text of each object or listing that failed (the first few,
// then how many more the manifest names); none when nothing is missing.
std::optional<std::string> missing_objects(const BackupManifest& manifest) {
  if (manifest.errors.empty() && manifest.failed_objects == 0) return std::nullopt;
  // Failures that were counted without a text still make the backup incomplete, so the count
  // stands in for the names.
  if (manifest.errors.empty()) return fmt::format("{} objects failed", manifest.failed_objects);
  constexpr std::size_t kNamed = 10;
  // With 13 errors, 10 are joined by "; " and the text ends in "; and 3 more". With 10 or fewer,
  // all are named and no tail is added.
  const std::size_t named = std::min(kNamed, manifest.errors.size());
  std::string text = fmt::format("{}", fmt::join(manifest.errors.begin(), manifest.errors.begin() + named, "; "));
  if (manifest.errors.size() > named) {
    text += fmt::format("; and {} more (listed in the archive's {})", manifest.errors.size() - named, kManifestFile);
  }
  return text;
}

// The work files a run leaves in the backups folder while it runs: its dump and table
// folders ("{id}.dump-XXXXXX", "{id}.tables-XXXXXX") and the archive library's temporary
// file ("{id}.zip.XXXXXX").
bool is_work_file_of(std::string_view name, std::string_view id) {
  // The rest after the id must begin with one of the infixes, so the id "X" does not claim the
  // work files of "X-2": there the rest begins with "-2".
  if (!name.starts_with(id)) return false;
  name.remove_prefix(id.size());
  for (std::string_view infix : {".dump-", ".tables-", ".zip."}) {
    // Exactly six characters must follow the infix. The finished archive "X.zip" does not match,
    // as ".zip." needs a further dot and suffix, so cleaning up leaves it in place.
    if (name.starts_with(infix) && name.size() == infix.size() + 6) return true;
  }
  return false;
}

void remove_work_files(const std::vector<std::string>& ids) {
  const fs::path folder = backups_dir();
  // Paths are gathered first and removed afterwards, so the folder is not changed while it is
  // being walked.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& id : ids) {
      if (is_work_file_of(name, id)) found.push_back(it->path());
    }
  }
  for (const auto& path : found) {
    std::error_code removed;
    fs::remove_all(path, removed);  // a link is removed, never followed
    if (removed) logger()->warn("Backup: couldn't remove {}: {}", path.string(), removed.message());
  }
}

}  // namespace

// Copies the archive into the folder `below` the share, then opens that path a second time and
// compares the two folders. A copy counts only when both are the same folder.
Status copy_archive(const fs::path& archive, const fs::path& share, const fs::path& below, const std::string& id) {
  auto folder = open_lan_folder(share.string(), below, true);
  if (!folder) return fail(folder.error());
  if (auto copied = folder->copy_in(backup_file_name(id), archive); !copied) return copied;
  // The copy went through the folder opened at the start: a share unmounted (or moved)
  // meanwhile took it somewhere no longer reached by the LAN path, which is no copy.
  auto again = open_lan_folder(share.string(), below, false);
  // A path that cannot be opened again is turned into a failed comparison, so that case and
  // "another folder is there now" go through the one refusal below, each with its own reason.
  auto same = again ? folder->same_folder(*again) : Result<bool>(fail(again.error()));
  if (!same || !*same) {
    return fail(AppError::io(fmt::format("{} no longer leads to the folder the copy was written to ({}): is the share "
                                         "still mounted?",
                                         share.string(), same ? std::string("another folder is there now")
                                                              : same.error().message)));
  }
  return {};
}

// Creates the folder on each call, open to its owner only, because the archives hold the databases
// and the server's settings. A failure to create it is not reported here; it shows when something
// is written into the folder.
fs::path backups_dir() {
  const fs::path dir = config::base_dir() / "backups";
  (void)os::create_dirs(dir, 0700);
  return dir;
}

std::string backup_file_name(std::string_view backup_id) { return fmt::format("{}.zip", backup_id); }

// A code "ABC" and a time in March 2026 give "ABC/2026/March/{id}.zip"; tm_year counts from 1900.
// The month is that of `now`, which run_backup_recorded reads just before the upload, so a backup
// begun late on 31 March and uploaded after midnight UTC lies under April although its id says
// March.
std::string backup_object_name(std::string_view hospital_code, std::string_view backup_id, base::SysTime now) {
  const std::tm tm = utc_tm(now);
  return fmt::format("{}/{}/{:%B}/{}", hospital_code, tm.tm_year + 1900, tm, backup_file_name(backup_id));
}

// An archive on the disk blocks its id even when the history has no record of it, so a new backup
// does not take the name of an existing zip.
bool backup_id_taken(const std::vector<std::string>& ids, std::string_view candidate) {
  if (std::find(ids.begin(), ids.end(), candidate) != ids.end()) return true;
  std::error_code ec;
  return fs::exists(backups_dir() / backup_file_name(candidate), ec);
}

// 14:07 UTC on 5 March 2026 gives "ABC-ZELV-05-03-2026-02-07-PM". The hour is on the 12-hour
// clock, so AM or PM is what keeps 02:07 and 14:07 apart. Two runs in one minute get the same
// text, which claim_id resolves with a number.
std::string base_backup_id(std::string_view hospital_code, base::SysTime now) {
  return fmt::format("{}-ZELV-{:%d-%m-%Y-%I-%M-%p}", hospital_code, utc_tm(now));
}

void copy_server_file(const fs::path& server_files, const fs::path& source, std::string_view relative_name) {
  const fs::path target = server_files / relative_name;
  std::error_code ec;
  // The error is not looked at here, because without the folder the copy below fails and is logged
  // with its reason.
  fs::create_directories(target.parent_path(), ec);
  // The settings, compose and env files hold the database password and the daemon's key:
  // their copies are the owner's alone whatever mode the files have.
  if (auto copied = os::copy_file_flushed(source, target); !copied) {
    logger()->warn("Backup: couldn't copy {}: {}", source.string(), copied.error().message);
  }
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < kMiB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

// The code becomes a folder name in the bucket and on the share and the start of file names, so a
// separator or a dot name would lead the paths elsewhere. An empty code passes this check; both
// callers test for that themselves.
Status check_hospital_code_for_paths(std::string_view code) {
  // The length 3 is given explicitly so that the NUL character is part of the searched set; a view
  // made from the bare literal would end before it.
  const bool unfit = code == "." || code == ".." || code.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (unfit) {
    return fail(AppError::invalid_config(
        fmt::format("Hospital code '{}' cannot be used in a file or folder name. Configure it in Settings.", code)));
  }
  return {};
}

// Only backups of the same type are compared, since a partial one holds no rows and is naturally
// far smaller than a full one. None is returned when there is no completed backup or its size is
// unknown.
std::optional<std::uint64_t> last_good_size(const std::vector<BackupRecord>& records, BackupType type) {
  const BackupRecord* best = nullptr;
  for (const auto& r : records) {
    if (r.type != type || r.status != BackupStatus::Completed) continue;
    // The order of the records does not matter, and of two with the same time the later in the
    // list wins.
    if (!best || r.created_at >= best->created_at) best = &r;
  }
  if (!best) return std::nullopt;
  // A record without an exact size falls back on its whole megabytes: 7 becomes 7340032 bytes,
  // which may be up to a megabyte too low.
  const std::uint64_t size = best->size_bytes != 0 ? best->size_bytes : best->size_mb * kMiB;
  if (size == 0) return std::nullopt;
  return size;
}

std::vector<std::string> backup_suspicions(std::uint64_t archive_bytes, std::optional<std::uint64_t> last_good_bytes,
                                           const std::vector<std::string>& empty_databases) {
  std::vector<std::string> problems;
  // After a last good backup of 100 MB the limit is 20 MB: an archive of 19 MB is reported, one of
  // exactly 20 MB is not. Without an earlier size to compare with, this test is skipped.
  if (last_good_bytes && static_cast<double>(*last_good_bytes) * 0.2 > static_cast<double>(archive_bytes)) {
    problems.push_back(fmt::format("the zip is {} — under 20% of the last good backup ({})", human_size(archive_bytes),
                                   human_size(*last_good_bytes)));
  }
  if (!empty_databases.empty()) problems.push_back(fmt::format("empty dump for {}", fmt::join(empty_databases, ", ")));
  return problems;
}

base::Json backup_result_to_json(const BackupResult& result) {
  return {{"success", result.success},
          {"backup_id", result.backup_id},
          {"size_mb", result.size_mb},
          {"duration_seconds", result.duration_seconds},
          {"size_bytes", result.size_bytes}};
}

// Takes each in-progress record for a run that is gone, so it must be called only when no backup
// is running: the work folders of a live run would be deleted and its record marked failed.
void settle_interrupted_backups() {
  auto history = load_backup_history();
  if (!history) {
    logger()->warn("Backup history unreadable, interrupted backups not checked: {}", history.error().to_string());
    return;
  }
  std::vector<std::string> interrupted;
  for (const auto& r : history->records) {
    if (r.status == BackupStatus::InProgress) interrupted.push_back(r.id);
  }
  if (interrupted.empty()) return;
  // The files go before the records change. If the program dies in between, the records are still
  // in progress and the next call cleans up again; the other order would leave files that no
  // in-progress record points to.
  remove_work_files(interrupted);
  auto settled = change_backup_history([&](std::vector<BackupRecord>& records) -> Status {
    for (auto& r : records) {
      if (r.status != BackupStatus::InProgress) continue;
      r.status = BackupStatus::Failed;
      r.error = std::string(kInterruptedBackup);
      logger()->warn("Backup {} was interrupted: marked failed, its work files removed", r.id);
    }
    return {};
  });
  if (!settled) logger()->warn("Interrupted backups could not be marked failed: {}", settled.error().to_string());
}

Result<BackupResult> run_backup(BackupType type) {
  return run_backup(type, [] { return base::SysTime(std::chrono::system_clock::now()); });
}

// The clock is passed as a function, not as one time, because a run reads it twice: at its start
// for the id and the record, and again for the bucket folder when it uploads.
Result<BackupResult> run_backup(BackupType type, const std::function<base::SysTime()>& now) {
  return run_backup(type, BackupOptions{}, now);
}

Result<BackupResult> run_backup(BackupType type, const BackupOptions& options) {
  return run_backup(type, options, [] { return base::SysTime(std::chrono::system_clock::now()); });
}

// Leaves a trace in the history of a backup that did not run: an id is claimed for `at` as for a
// real run, and its record is then marked failed with `why`. No dump or archive is made.
Status record_skipped_backup(BackupType type, base::SysTime at, std::string_view why) {
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  if (auto fit = check_hospital_code_for_paths(loaded->hospital_code); !fit || loaded->hospital_code.empty()) {
    return fail(AppError::invalid_config("Hospital code is not set. Configure it in Settings."));
  }
  auto claimed = claim_id(base_backup_id(loaded->hospital_code, at), type, at);
  if (!claimed) return fail(claimed.error());
  return update_backup_record(*claimed, BackupStatus::Failed, 0, false, false, std::string(why));
}

namespace {

Result<BackupResult> run_backup_recorded(BackupType type, const BackupOptions& options,
                                         const std::function<base::SysTime()>& now, ChangeRecord& change);

}  // namespace

Result<BackupResult> run_backup(BackupType type, const BackupOptions& options,
                                const std::function<base::SysTime()>& now) {
  // Lives out here so that each way out of the run reaches one settle call, with the error or with
  // a short summary. A run refused for its settings or its turn gets here without `begin` having
  // been called.
  ChangeRecord change("backup");
  auto result = run_backup_recorded(type, options, now, change);
  if (result) {
    change.settle(nullptr, fmt::format("{} MB in {} s", result->size_mb, result->duration_seconds));
  } else {
    change.settle(&result.error(), "");
  }
  return result;
}

namespace {

// The settings are checked before the turn is taken and the id claimed, so a run refused for them
// adds no record to the history. From the claim on, an early return must call record_failure
// first, or the record would stay in progress.
Result<BackupResult> run_backup_recorded(BackupType type, const BackupOptions& options,
                                         const std::function<base::SysTime()>& now, ChangeRecord& change) {
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  const config::ZentrixConfig& config = *loaded;
  if (config.hospital_code.empty()) {
    return fail(AppError::invalid_config("Hospital code is not set. Configure it in Settings."));
  }
  if (config.mysql_password.empty()) {
    return fail(AppError::mysql_connection("MySQL password is not configured. Set it in Settings."));
  }
  if (auto fit = check_hospital_code_for_paths(config.hospital_code); !fit) return fail(fit.error());

  // Held in a local until the function returns, so the turn covers the dump, the archive, the
  // copies and the final record. A refusal here also leaves no record.
  auto turn = BackupTurn::take("backup");
  if (!turn) return fail(turn.error());

  const fs::path folder = backups_dir();
  const base::SysTime start = now();
  auto claimed = claim_id(base_backup_id(config.hospital_code, start), type, start);
  if (!claimed) {
    // Begun all the same: it failed, and the last backup's record must not stand for it.
    change.begin(*turn, base_backup_id(config.hospital_code, start));
    return fail(claimed.error());
  }
  const std::string id = *claimed;
  change.begin(*turn, id);
  const fs::path archive = folder / backup_file_name(id);
  logger()->info("Starting {} backup: {}", backup_type_display(type), id);
  const auto started = std::chrono::steady_clock::now();

  auto dump = dump_databases(id, config, type, folder, options.progress);
  if (!dump) {
    record_failure(id, dump.error());
    return fail(dump.error());
  }
  // Must come before the archive is written, because it adds its files to the dump folder that is
  // about to be packed.
  if (options.server_files) copy_server_files(config, dump->folder.path());

  std::optional<std::uint64_t> last_good;
  // A history that cannot be read only costs the size comparison; the backup goes on without it.
  if (auto history = load_backup_history()) last_good = last_good_size(history->records, type);

  if (auto written = write_backup_archive(dump->folder.path(), id, archive, dump->compressed); !written) {
    record_failure(id, written.error());
    return fail(written.error());
  }
  // On the disk, under its name, before any record can say it is complete.
  if (auto flushed = os::flush_to_disk(archive); !flushed) {
    record_failure(id, flushed.error());
    return fail(flushed.error());
  }
  std::error_code size_ec;
  const std::uint64_t size = fs::file_size(archive, size_ec);
  if (size_ec) {
    record_failure(id, AppError::io(size_ec));
    return fail(AppError::io(size_ec));
  }
  // The fingerprint that ties every copy of the archive to this record.
  auto sha256 = releases::file_sha256_hex(archive);
  if (!sha256) {
    record_failure(id, sha256.error());
    return fail(sha256.error());
  }
  // Taken out of the dump first, since the problem checks below still need it after the work
  // folders are gone.
  const BackupManifest manifest = std::move(dump->manifest);
  {  // the work folders go now
    // Moving the folders into this short block ends their life here instead of at the function's
    // return, so the unpacked dump does not fill the disk during the upload and the LAN copy.
    os::PrivateTempDir done = std::move(dump->folder);
    os::PrivateTempDir parts = std::move(dump->table_parts);
  }
  // Whole megabytes, rounded down: an archive of 1.9 MB counts as 1 and one below a megabyte as 0,
  // which is why the exact size is recorded too.
  const std::uint64_t size_mb = size / kMiB;
  // Worked out before the check for missing objects, so that the alert of an incomplete backup
  // names these problems as well.
  auto problems = backup_suspicions(size, last_good, manifest.empty_databases);

  // A run that left objects out is no backup to rely on: it fails, naming them, and its
  // archive stays for inspection only (never uploaded, copied or restored as whole).
  if (auto missing = missing_objects(manifest)) {
    const AppError error = AppError::mysql_connection(fmt::format(
        "Backup {} is incomplete — missing from the archive: {}. The archive is kept at {} for inspection only.", id,
        *missing, archive.string()));
    logger()->error("{}", error.message);
    problems.insert(problems.begin(), "objects are missing from it: " + *missing);
    raise_alert(config, id, fmt::format("{}", fmt::join(problems, "; ")));
    record_failure(id, error);
    return fail(error);
  }

  const bool uploaded = upload(config, archive, id, now());

  bool lan_copied = false;
  if (config.lan.enabled && !config.lan.path.empty()) {
    const fs::path lan_folder = fs::path(config.lan.path) / config.hospital_code / "backups";
    // The share and the folder below it are passed separately, because copy_archive opens the path
    // from the share again after copying. `lan_folder` serves only the log line.
    Status copied = copy_archive(archive, config.lan.path, fs::path(config.hospital_code) / "backups", id);
    if (copied) {
      lan_copied = true;
      logger()->info("Backup copied to LAN: {}", (lan_folder / backup_file_name(id)).string());
    } else {
      logger()->warn("LAN copy failed (backup saved locally): {}", copied.error().to_string());
    }
  }

  // Settled in one write with its exact size and checksum, so a completed record never
  // lacks the checksum that its copies are checked against.
  const std::uint64_t exact = file_length(archive);
  if (auto settled = change_backup_history([&](std::vector<BackupRecord>& records) -> Status {
        auto it = std::find_if(records.begin(), records.end(), [&](const BackupRecord& r) { return r.id == id; });
        if (it != records.end()) {
          it->status = BackupStatus::Completed;
          it->size_mb = size_mb;
          it->uploaded = uploaded;
          it->lan_copied = lan_copied;
          it->error.reset();
          it->size_bytes = exact;
          it->sha256 = *sha256;
        }
        return {};
      });
      !settled) {
    // Never left in progress when it can be helped; when this write fails too, the next
    // backup, restore or daemon start settles the record as interrupted.
    logger()->error("Backup {}: the completed record could not be written: {}", id, settled.error().to_string());
    record_failure(id, settled.error());
    return fail(settled.error());
  }

  // A suspicious size or an empty database raises an alert but leaves the backup completed and the
  // result a success. The record then serves as the next comparison: after 100 MB, a drop to 10 MB
  // is reported once, and a following 10 MB is not.
  if (!problems.empty()) {
    const std::string joined = fmt::format("{}", fmt::join(problems, "; "));
    logger()->error("Backup {} looks wrong: {}", id, joined);
    raise_alert(config, id, joined);
  }
  // Measured on the steady clock, so a change of the system time during the run does not distort
  // it. Parts of a second are cut off: 59.9 s is given as 59.
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  logger()->info("Backup {} completed: {}MB, uploaded={}, {}s", id, size_mb, uploaded ? "true" : "false", seconds);
  return BackupResult{true, id, size_mb, seconds, exact};
}

}  // namespace

}  // namespace zentrix::backup
