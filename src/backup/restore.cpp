#include "backup/restore.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "backup/deflate_stream.h"
#include "backup/dump.h"
#include "backup/history.h"
#include "backup/lan_path.h"
#include "backup/logger.h"
#include "backup/mysql_access.h"
#include "backup/progress.h"
#include "backup/change_outcome.h"
#include "backup/restore_mark.h"
#include "backup/table_reader.h"
#include "backup/run.h"
#include "backup/sql_script.h"
#include "backup/turn.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url_text.h"
#include "base/utf8.h"
#include "clients/mysql_client.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "os/file.h"
#include "os/scheduling.h"
#include "os/thread_name.h"
#include "os/temp_dir.h"
#include "releases/archive.h"
#include "releases/download_check.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

// Sequences come last here, as archives made before they were kept have none, and are made
// first: before the tables whose defaults draw from them.
constexpr std::string_view kObjectKinds[] = {"tables", "views", "triggers", "routines", "events", "sequences"};
constexpr std::size_t kSequences = 5;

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

// A piece of an entry handed to a client at a time.
constexpr std::size_t kFeedPiece = 1 << 20;

bool is_system_schema_name(std::string_view name) {
  // Compared without case: a server that folds names to lower case would take "MySQL" as "mysql".
  return std::any_of(std::begin(kSystemSchemas), std::end(kSystemSchemas),
                     [&](std::string_view schema) { return base::lower(name) == schema; });
}

// The archive, opened by one thread: libzip handles are not shared between threads.
// The archive a restore reads: held open from before it is checked to the end, so what was
// checked is what is restored, whatever is renamed over its name meanwhile; `path` is the
// name messages give it.
struct HeldArchive {
  os::StreamFile* file = nullptr;
  fs::path path;
};

// libzip's view of the held file, one a handle, each at its own offset: reads are preads on
// the one descriptor, so the handles of several threads do not move each other.
class HeldSource {
 public:
  static zip_source_t* create(os::StreamFile& file, std::uint64_t size, zip_error_t* error) {
    auto* state = new HeldSource(file, size);
    zip_source_t* source = zip_source_function_create(&HeldSource::call, state, error);
    if (!source) delete state;
    return source;
  }

 private:
  HeldSource(os::StreamFile& file, std::uint64_t size) : file_(&file), size_(size) { zip_error_init(&error_); }
  ~HeldSource() { zip_error_fini(&error_); }

  static zip_int64_t call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<HeldSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_READ: {
        if (self->offset_ >= self->size_) return 0;
        const auto wanted = static_cast<std::size_t>(std::min<zip_uint64_t>(length, self->size_ - self->offset_));
        auto n = self->file_->read_at(self->offset_, static_cast<char*>(data), wanted);
        if (!n) {
          zip_error_set(&self->error_, ZIP_ER_READ, errno);
          return -1;
        }
        self->offset_ += *n;
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(self->offset_, self->size_, data, length, &self->error_);
        if (at < 0) return -1;
        self->offset_ = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->offset_);
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, length);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  os::StreamFile* file_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  zip_error_t error_;
};

class ArchiveHandle {
 public:
  static Result<ArchiveHandle> open(const HeldArchive& archive) {
    auto size = archive.file->size();
    if (!size) return fail(AppError::io(fmt::format("{}: {}", archive.path.string(), size.error().message)));
    zip_error_t error;
    zip_error_init(&error);
    zip_t* zip = nullptr;
    if (zip_source_t* source = HeldSource::create(*archive.file, *size, &error)) {
      zip = zip_open_from_source(source, ZIP_RDONLY, &error);
      if (!zip) zip_source_free(source);
    }
    if (!zip) {
      AppError failure = AppError::io(fmt::format("{}: {}", archive.path.string(), zip_error_strerror(&error)));
      zip_error_fini(&error);
      return fail(failure);
    }
    zip_error_fini(&error);
    return ArchiveHandle(zip);
  }
  ArchiveHandle(ArchiveHandle&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)) {}
  ArchiveHandle& operator=(ArchiveHandle&&) = delete;
  ~ArchiveHandle() {
    if (zip_) zip_discard(zip_);
  }
  [[nodiscard]] zip_t* get() const { return zip_; }

 private:
  explicit ArchiveHandle(zip_t* zip) : zip_(zip) {}
  zip_t* zip_ = nullptr;
};

struct ArchiveEntry {
  std::string name;
  zip_uint64_t index = 0;
  std::uint64_t size = 0;  // as the archive declares it
  // Set for a Deflate entry: its CRC as declared, checked as the entry is inflated here.
  std::optional<std::uint32_t> deflate_crc;
};

Result<std::vector<ArchiveEntry>> list_entries(zip_t* archive) {
  std::vector<ArchiveEntry> out;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return fail(AppError::io(zip_strerror(archive)));
    }
    const std::string name(st.name);
    // Names that would leave a folder are never anything of a backup.
    if (escapes_folder(name)) continue;
    const bool deflated = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE &&
                          (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_SIZE) &&
                          (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE);
    out.push_back({name, static_cast<zip_uint64_t>(i), (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
                   deflated ? std::optional<std::uint32_t>(st.crc) : std::nullopt});
  }
  return out;
}

// The folder prefix ("" or "{id}/") under which the manifest lies; none for a legacy archive.
std::optional<std::string> structured_root(const std::vector<ArchiveEntry>& entries) {
  bool at_top = false;
  for (const auto& entry : entries) {
    if (entry.name == kManifestFile) at_top = true;
    const std::size_t slash = entry.name.find('/');
    if (slash != std::string::npos && slash > 0 && std::string_view(entry.name).substr(slash + 1) == kManifestFile) {
      return entry.name.substr(0, slash + 1);
    }
  }
  if (at_top) return std::string();
  return std::nullopt;
}

// One SQL file of the archive to run, with the database its client starts in.
struct SqlJob {
  std::string database;
  std::string label;  // "{database}/{kind}/{file}" in logs and failures
  ArchiveEntry entry;
  // A view, trigger, routine or event: it replaces the object of the name it creates that
  // the server still holds, as its tables do.
  bool replaces = false;
  // The object's name, as its file name encodes it.
  std::string object;
  // A table the restore has just dropped, or found the server without: its file's own
  // DROP TABLE of it is not run again.
  bool gone = false;
};

// How a database the restore creates is made: " CHARACTER SET x COLLATE y", or "" for the
// server's defaults.
using DatabaseOptions = std::map<std::string, std::string>;

// What the manifest tells beyond the list of objects.
struct ManifestFacts {
  DatabaseOptions options;
  // The longest statement of the tables' files, as the dump recorded it.
  std::optional<std::uint64_t> longest_statement;
  // Each database's triggers in the manifest's order: the order they fire in on their tables.
  std::map<std::pair<std::string, std::string>, std::size_t> trigger_order;
  // The system-versioned tables whose files hold their history (database, table).
  std::set<std::pair<std::string, std::string>> history;
  // Where the dump began in the binary log.
  Result<std::optional<BinlogPosition>> binlog_start = std::optional<BinlogPosition>();
};

struct RestorePlan {
  std::vector<std::string> databases;  // folder order
  DatabaseOptions options;
  // By kind, in the order of kObjectKinds; each kind's files in byte order of their names.
  std::vector<std::vector<SqlJob>> kinds = std::vector<std::vector<SqlJob>>(std::size(kObjectKinds));
};

std::vector<std::string_view> name_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = name.find('/', start)) != std::string_view::npos; start = slash + 1) {
    parts.push_back(name.substr(start, slash - start));
  }
  parts.push_back(name.substr(start));
  return parts;
}

// The database folders under the root and their SQL files, before anything is run: a
// folder for a system schema refuses the whole restore while nothing has been touched yet.
Result<RestorePlan> plan_structured(const std::vector<ArchiveEntry>& entries, const std::string& root,
                                     std::string_view backup_id) {
  std::map<std::string, std::string> folders;  // folder name -> database
  std::vector<std::pair<std::string, SqlJob>> files;  // file name, job
  std::vector<std::size_t> file_kinds;
  for (const auto& entry : entries) {
    if (!entry.name.starts_with(root)) continue;
    const auto parts = name_parts(std::string_view(entry.name).substr(root.size()));
    // A folder of the root: "{folder}/" or anything below it.
    if (parts.size() < 2 || parts[0].empty()) continue;
    const std::string folder(parts[0]);
    if (folder == kServerFilesFolder) continue;
    if (!folders.contains(folder)) {
      if (!base::is_valid_utf8(folder)) return fail(AppError::internal("Invalid directory name in backup"));
      std::string database = database_from_folder_name(folder);
      if (is_system_schema_name(database)) {
        return fail(AppError::validation(fmt::format(
            "Backup '{}' holds the system schema '{}': the system schemas (mysql, information_schema, "
            "performance_schema, sys) are never restored. Nothing was restored.",
            backup_id, database)));
      }
      folders.emplace(folder, std::move(database));
    }
    if (parts.size() != 3 || fs::path(std::string(parts[2])).extension() != ".sql") continue;
    const auto kind = std::find(std::begin(kObjectKinds), std::end(kObjectKinds), parts[1]);
    if (kind == std::end(kObjectKinds)) continue;
    const std::string& database = folders.at(folder);
    file_kinds.push_back(static_cast<std::size_t>(kind - std::begin(kObjectKinds)));
    files.push_back({std::string(parts[2]),
                     SqlJob{database, fmt::format("{}/{}/{}", database, *kind, parts[2]), entry,
                            kind != std::begin(kObjectKinds) && *kind != kObjectKinds[kSequences],
                            base::percent_decode(parts[2].substr(0, parts[2].size() - 4), false)}});
  }
  RestorePlan plan;
  for (const auto& [folder, database] : folders) plan.databases.push_back(database);
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a].first < files[b].first; });
  for (std::size_t i : order) plan.kinds[file_kinds[i]].push_back(files[i].second);
  return plan;
}

// What the restore may feed to the server in all, shared by its workers.
class SharedBudget {
 public:
  explicit SharedBudget(releases::UnpackBudget budget) : budget_(std::move(budget)) {}
  // False, with the refusal for `member`, when `bytes` more do not fit.
  bool take(std::uint64_t bytes, std::string_view member, std::optional<AppError>& refused) {
    std::lock_guard lock(mutex_);
    if (!budget_.fits(bytes)) {
      refused = budget_.refusal(member);
      return false;
    }
    budget_.spend(bytes);
    return true;
  }

 private:
  std::mutex mutex_;
  releases::UnpackBudget budget_;
};

// The login of the configuration, for sessions where one statement may run long: the
// commit of a large table, or an index built over it.
clients::MySqlOptions restore_session_options(const config::ZentrixConfig& config) {
  clients::MySqlOptions options = mysql_pool_from_config(config);
  options.read_timeout = std::chrono::hours(8);
  options.write_timeout = std::chrono::hours(8);
  return options;
}

// What the server refuses as a statement with nothing in it, as the mysql client would
// never have sent it (a script's last comment behind a "/*M!" one, say).
constexpr unsigned kEmptyQuery = 1065;

// An entry's plain bytes, piece by piece. A Deflate entry is read as it is stored and
// inflated here (ISA-L, several times zlib's speed), its size and CRC checked at its end;
// any other goes through libzip, which checks its CRC. A damaged entry is an Io error.
class EntryReader {
 public:
  static Result<EntryReader> open(zip_t* archive, const ArchiveEntry& entry) {
    zip_file_t* file = zip_fopen_index(archive, entry.index, entry.deflate_crc ? ZIP_FL_COMPRESSED : 0);
    if (!file) return fail(AppError::io(fmt::format("{}: {}", entry.name, zip_strerror(archive))));
    return EntryReader(entry, file);
  }

  // Up to `size` bytes into `out`; 0 at the entry's end, once its CRC has matched. An
  // entry that gives more than it declares is damaged as soon as it does.
  Result<std::size_t> read(char* out, std::size_t size) {
    auto n = read_plain(out, size);
    if (n && (given_ += *n) > entry_->size) return fail(damaged("it holds more than the size it declares"));
    return n;
  }

 private:
  static constexpr std::size_t kCompressedPiece = 256 << 10;

  struct Closer {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
  };

  EntryReader(const ArchiveEntry& entry, zip_file_t* file) : entry_(&entry), file_(file) {}
  AppError damaged(std::string_view why) const { return AppError::io(fmt::format("{}: {}", entry_->name, why)); }

  Result<std::size_t> read_plain(char* out, std::size_t size) {
    if (!entry_->deflate_crc) {
      const zip_int64_t n = zip_fread(file_.get(), out, size);
      if (n < 0) return fail(damaged(zip_file_strerror(file_.get())));
      return static_cast<std::size_t>(n);
    }
    std::size_t written = 0;
    while (written < size && !inflate_.finished()) {
      if (pending_.empty() && !input_done_) {
        const zip_int64_t n = zip_fread(file_.get(), compressed_.get(), kCompressedPiece);
        if (n < 0) return fail(damaged(zip_file_strerror(file_.get())));
        // All of it is in; the inflater may still hold the entry's last bytes.
        input_done_ = n == 0;
        pending_ = std::string_view(compressed_.get(), static_cast<std::size_t>(n));
      }
      const std::size_t before = pending_.size();
      auto made = inflate_.inflate(&pending_, out + written, size - written);
      if (!made) return fail(damaged(made.error().message));
      if (*made == 0 && pending_.size() == before) {
        return fail(damaged(input_done_ ? "the compressed data ends early" : "the compressed data does not inflate"));
      }
      written += *made;
    }
    if (written > 0) return written;
    if (inflate_.crc() != *entry_->deflate_crc || inflate_.plain_bytes() != entry_->size) {
      return fail(damaged("CRC error"));
    }
    return 0;
  }

  const ArchiveEntry* entry_;
  std::unique_ptr<zip_file_t, Closer> file_;
  InflateStream inflate_;
  // Stays where it is when the reader moves: pending_ looks into it.
  std::unique_ptr<char[]> compressed_ = std::make_unique_for_overwrite<char[]>(kCompressedPiece);
  std::string_view pending_;
  bool input_done_ = false;
  std::uint64_t given_ = 0;
};

// Reads an entry to its end, its CRC checked, counting its bytes against `budget`; into
// `keep` when given.
Status read_through(zip_t* archive, const ArchiveEntry& entry, releases::UnpackBudget& budget,
                    std::string* keep = nullptr) {
  auto file = EntryReader::open(archive, entry);
  if (!file) return fail(file.error());
  const auto piece = std::make_unique_for_overwrite<char[]>(kFeedPiece);
  for (;;) {
    auto n = file->read(piece.get(), kFeedPiece);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (!budget.fits(*n)) return fail(budget.refusal(entry.name));
    budget.spend(*n);
    if (keep) keep->append(piece.get(), *n);
  }
}

// Nothing is applied from an archive that is not the one that was made: before the first
// change it is checked whole, against the SHA-256 recorded with the backup, or, for a
// record without one, by reading every entry through its CRC.
Status check_archive_whole(const config::ZentrixConfig& config, zip_t* archive, const HeldArchive& held,
                           const BackupRecord& record, const std::vector<ArchiveEntry>& entries) {
  const fs::path& path = held.path;
  if (record.sha256) {
    auto differs = releases::sha256_difference(*held.file, *record.sha256);
    if (!differs) return fail(differs.error());
    if (!*differs) return {};
    return fail(AppError::validation(fmt::format(
        "Backup '{}' is not restored: its archive {} does not match the checksum recorded when it was made "
        "(sha256 {}, recorded {}); it is damaged or was changed. Nothing was restored.",
        record.id, path.string(), **differs, *record.sha256)));
  }
  auto budget = releases::UnpackBudget::limit_only(releases::unpack_limits(config));
  for (const auto& entry : entries) {
    if (auto read = read_through(archive, entry, budget); !read) {
      AppError error = read.error();
      if (error.kind == ErrorKind::Io) {
        error.message = fmt::format("Backup '{}' is not restored: its archive {} is damaged ({}). Nothing was restored.",
                                    record.id, path.string(), error.message);
      }
      return fail(error);
    }
  }
  return {};
}

// What the manifest says the archive holds, against what it holds: an object the dump
// failed on, or a file the archive lost since, fails the restore before anything is
// applied, as restoring the rest would pass for the whole backup.
Status check_manifest(zip_t* archive, const std::vector<ArchiveEntry>& entries, const std::string& root,
                      std::string_view backup_id, ManifestFacts& facts) {
  const std::string manifest_name = root + std::string(kManifestFile);
  const auto manifest_entry = std::find_if(entries.begin(), entries.end(),
                                           [&](const ArchiveEntry& e) { return e.name == manifest_name; });
  if (manifest_entry == entries.end()) return {};
  std::string text;
  auto budget = releases::UnpackBudget::limit_only({std::uint64_t{64} << 20});
  if (auto read = read_through(archive, *manifest_entry, budget, &text); !read) return read;
  const auto manifest = nlohmann::json::parse(text, nullptr, false);
  if (!manifest.is_object()) {
    return fail(AppError::validation(
        fmt::format("Backup '{}' is not restored: its {} cannot be read. Nothing was restored.", backup_id, manifest_name)));
  }
  if (const auto failed = manifest.find("failed_objects");
      failed != manifest.end() && failed->is_number_unsigned() && failed->get<std::uint64_t>() > 0) {
    std::vector<std::string> errors;
    if (const auto e = manifest.find("errors"); e != manifest.end() && e->is_array()) {
      for (const auto& item : *e) {
        if (item.is_string()) errors.push_back(item.get<std::string>());
      }
    }
    return fail(AppError::validation(fmt::format(
        "Backup '{}' is incomplete: {} object(s) could not be dumped when it was made ({}). Nothing was restored.",
        backup_id, failed->get<std::uint64_t>(), fmt::join(errors, "; "))));
  }
  if (const auto longest = manifest.find("longest_statement");
      longest != manifest.end() && longest->is_number_unsigned()) {
    facts.longest_statement = longest->get<std::uint64_t>();
  }
  facts.binlog_start = manifest_binlog_start(manifest);
  // The archive's object files by database and kind, their names decoded as the dump
  // encoded them.
  std::map<std::pair<std::string, std::string>, std::multiset<std::string>> held;
  for (const auto& entry : entries) {
    if (!entry.name.starts_with(root)) continue;
    const auto parts = name_parts(std::string_view(entry.name).substr(root.size()));
    if (parts.size() != 3 || !parts[2].ends_with(".sql") || parts[0] == kServerFilesFolder) continue;
    const std::string_view stem = parts[2].substr(0, parts[2].size() - 4);
    held[{database_from_folder_name(parts[0]), std::string(parts[1])}].insert(base::percent_decode(stem, false));
  }
  // The databases the archive has folders for, as the restore would make them.
  std::set<std::string> folders;
  for (const auto& entry : entries) {
    if (!entry.name.starts_with(root)) continue;
    const auto parts = name_parts(std::string_view(entry.name).substr(root.size()));
    if (parts.size() < 2 || parts[0].empty() || parts[0] == kServerFilesFolder) continue;
    folders.insert(database_from_folder_name(parts[0]));
  }
  std::vector<std::string> missing;
  const auto databases = manifest.find("databases");
  if (databases != manifest.end() && databases->is_array()) {
    for (const auto& database : *databases) {
      if (!database.is_object() || !database.contains("name") || !database["name"].is_string()) continue;
      const std::string name = database["name"].get<std::string>();
      if (!folders.erase(name)) missing.push_back(fmt::format("{} (database)", name));
      const auto word = [&](const char* key) -> std::string {
        const auto value = database.find(key);
        if (value == database.end() || !value->is_string()) return {};
        std::string text = value->get<std::string>();
        const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        return plain ? text : std::string();
      };
      if (const std::string charset = word("character_set"), collation = word("collation");
          !charset.empty() && !collation.empty()) {
        facts.options[name] = fmt::format(" CHARACTER SET {} COLLATE {}", charset, collation);
      }
      if (const auto kept = database.find("history"); kept != database.end() && kept->is_array()) {
        for (const auto& table : *kept) {
          if (table.is_string()) facts.history.insert({name, table.get<std::string>()});
        }
      }
      for (const std::string_view kind : kObjectKinds) {
        const auto listed = database.find(std::string(kind));
        if (listed == database.end() || !listed->is_array()) continue;
        auto& files = held[{name, std::string(kind)}];
        for (const auto& object : *listed) {
          if (!object.is_string()) continue;
          const std::string object_name = object.get<std::string>();
          if (kind == "triggers") facts.trigger_order.try_emplace({name, object_name}, facts.trigger_order.size());
          // A procedure and a function of one name: the second file carries its type.
          bool found = false;
          for (const std::string& file : {object_name, object_name + ".procedure", object_name + ".function"}) {
            if (const auto it = files.find(file); it != files.end()) {
              files.erase(it);
              found = true;
              break;
            }
            if (kind != "routines") break;
          }
          if (!found) missing.push_back(fmt::format("{}.{} ({})", name, object_name, kind.substr(0, kind.size() - 1)));
        }
      }
    }
  }
  if (!missing.empty()) {
    return fail(AppError::validation(fmt::format(
        "Backup '{}' is incomplete: its archive lacks {} object(s) that its manifest lists: {}. Nothing was restored.",
        backup_id, missing.size(), fmt::join(missing, ", "))));
  }
  // Nor does anything run that the manifest does not list: a file or a database slipped
  // into the archive since it was made.
  std::vector<std::string> extra;
  for (const std::string& database : folders) extra.push_back(fmt::format("{} (database)", database));
  for (const auto& [where, files] : held) {
    const auto kind = std::find(std::begin(kObjectKinds), std::end(kObjectKinds), where.second);
    if (kind == std::end(kObjectKinds)) continue;
    for (const std::string& file : files) {
      extra.push_back(fmt::format("{}.{} ({})", where.first, file, kind->substr(0, kind->size() - 1)));
    }
  }
  if (extra.empty()) return {};
  return fail(AppError::validation(fmt::format(
      "Backup '{}' is not restored: its archive holds {} object(s) that its manifest does not list: {}. Nothing was "
      "restored.",
      backup_id, extra.size(), fmt::join(extra, ", "))));
}

// One worker's session with the server for the archive's SQL, over the program's own
// connection (no client command exists there), kept from file to file and reset in
// between, so each file starts as a new client session would.
class ScriptSession {
 public:
  // `lock_wait`, when given, bounds each statement's wait for the server's locks
  // (lock_wait_timeout); else the server's default holds.
  static Result<ScriptSession> open(const clients::MySqlOptions& options,
                                    std::optional<std::chrono::seconds> lock_wait = std::nullopt) {
    auto connection = clients::MySqlConnection::connect(options);
    if (!connection) return fail(connection.error());
    // A statement the server would refuse as too large is refused before it is held whole.
    std::size_t max_statement = 64 << 20;
    if (auto limit = connection->query("SELECT @@max_allowed_packet"); limit && !limit->rows.empty()) {
      if (auto bytes = limit->rows.front().as_u64(0)) max_statement = static_cast<std::size_t>(*bytes);
    }
    const bool mariadb = connection->is_mariadb();
    return ScriptSession(options, *std::move(connection), max_statement, mariadb, lock_wait);
  }

  // Feeds one entry to the server as it is inflated, statement by statement, one piece
  // behind the reading, so every statement that ends in the entry's last piece's worth of
  // bytes (a table's last COMMIT among them, however the size falls) runs only once the
  // entry's CRC has matched. A damaged entry or one past the budget is that error (Io,
  // Validation); a statement the server refuses is the file's failure, naming its line.
  // `skip`, when given, is a statement not to run the first time it comes.
  Status run(zip_t* archive, const ArchiveEntry& entry, const std::optional<std::string>& database,
             SharedBudget& budget, bool replaces = false, std::optional<std::string> skip = std::nullopt) {
    failed_code_ = 0;
    if (auto fresh = start_file(database); !fresh) return fresh;
    auto file = EntryReader::open(archive, entry);
    if (!file) return fail(file.error());
    SqlScriptSplitter splitter(max_statement_);
    const auto execute = [&](std::string_view statement, std::uint64_t line) -> Status {
      if (skip && statement == *skip) {
        skip.reset();
        return {};
      }
      // MariaDB replaces the object in one statement, and keeps the one it holds when the
      // backup's cannot be made; elsewhere the object is dropped first.
      if (const auto replacing = replaces && mariadb_ ? create_or_replace(statement) : std::nullopt) {
        if (auto ran = connection_.execute_text(*replacing); !ran) {
          failed_code_ = connection_.last_error_code();
          return fail(AppError::mysql_connection(fmt::format("statement at line {}: {}", line, ran.error().message)));
        }
        splitter.set_backslash_escapes(!connection_.no_backslash_escapes());
        return {};
      }
      if (const auto drop = replaces ? drop_before_create(statement) : std::nullopt) {
        if (auto dropped = connection_.execute_text(*drop); !dropped) {
          failed_code_ = connection_.last_error_code();
          return fail(AppError::mysql_connection(fmt::format("statement at line {}: {}: {}", line, *drop,
                                                             dropped.error().message)));
        }
      }
      if (auto ran = connection_.execute_text(statement); !ran && connection_.last_error_code() != kEmptyQuery) {
        failed_code_ = connection_.last_error_code();
        return fail(AppError::mysql_connection(fmt::format("statement at line {}: {}", line, ran.error().message)));
      }
      splitter.set_backslash_escapes(!connection_.no_backslash_escapes());
      return {};
    };
    // Each piece is read full, or up to the entry's end, which is read too (the read that
    // checks the CRC); a piece goes to the splitter only once the next one is read. The two
    // take turns in the session's buffers.
    std::string_view ahead;
    for (std::size_t turn = 0;; turn ^= 1) {
      char* piece = pieces_[turn].get();
      std::size_t filled = 0;
      bool ended = false;
      while (!ended && filled < kFeedPiece) {
        auto n = file->read(piece + filled, kFeedPiece - filled);
        if (!n) return fail(n.error());
        // Counted as it is read: the size an entry declares is the archive's word only.
        std::optional<AppError> refused;
        if (!budget.take(*n, entry.name, refused)) return fail(*refused);
        ended = *n == 0;
        filled += *n;
      }
      if (auto fed = splitter.feed(ahead, execute); !fed) return refused_by_server(fed.error());
      ahead = std::string_view(piece, filled);
      if (ended) break;
    }
    if (auto fed = splitter.feed(ahead, execute); !fed) return refused_by_server(fed.error());
    if (auto last = splitter.finish(execute); !last) return refused_by_server(last.error());
    return {};
  }

  // The server's error code for the statement the last run failed on; 0 when none.
  [[nodiscard]] unsigned failed_code() const { return failed_code_; }

 private:
  ScriptSession(clients::MySqlOptions options, clients::MySqlConnection connection, std::size_t max_statement,
                bool mariadb, std::optional<std::chrono::seconds> lock_wait)
      : options_(std::move(options)), connection_(std::move(connection)), max_statement_(max_statement),
        mariadb_(mariadb), lock_wait_(lock_wait) {}

  // A fresh session in `database`: reset, or connected again when the link is gone.
  Status start_file(const std::optional<std::string>& database) {
    if (used_ && !connection_.reset_session()) {
      auto again = clients::MySqlConnection::connect(options_);
      if (!again) return fail(again.error());
      connection_ = *std::move(again);
    }
    used_ = true;
    // A table's definition, as SHOW CREATE TABLE wrote it, names every default of its
    // TIMESTAMP columns: none may be added because the server's explicit_defaults_for_timestamp
    // is off. The files of this dump set it themselves; those of earlier ones do not. A server
    // that cannot set it for a session keeps its own.
    (void)connection_.execute_text("SET SESSION explicit_defaults_for_timestamp = 1");
    if (lock_wait_) {
      if (auto bounded = connection_.execute_text(fmt::format("SET SESSION lock_wait_timeout = {}", lock_wait_->count()));
          !bounded) {
        return refused_by_server(bounded.error());
      }
    }
    if (!database) return {};
    if (auto used = connection_.execute_text("USE " + clients::quote_identifier(*database)); !used) {
      return refused_by_server(used.error());
    }
    return {};
  }

  static Status refused_by_server(const AppError& error) {
    return fail(AppError::mysql_connection(fmt::format("mysql restore failed: {}", error.message)));
  }

  clients::MySqlOptions options_;
  clients::MySqlConnection connection_;
  std::size_t max_statement_;
  bool mariadb_ = false;
  std::optional<std::chrono::seconds> lock_wait_;
  bool used_ = false;
  unsigned failed_code_ = 0;
  // Kept from file to file and never cleared: two fresh megabytes a file, their pages
  // faulted in and zeroed, took half the CPU of a restore of many small tables.
  std::array<std::unique_ptr<char[]>, 2> pieces_{std::make_unique_for_overwrite<char[]>(kFeedPiece),
                                                 std::make_unique_for_overwrite<char[]>(kFeedPiece)};
};

// How many sessions a restore runs at once: the dump's rule for twice the CPUs. A session
// mostly waits for the server, and the few largest tables, each one session's work, should
// all be loading at once (on 2 CPUs, 1 GB with three large tables: 2 sessions 99 s, 3 64 s,
// 4 54 s). A table's rows stay one session's work: MariaDB writes the first transaction of
// rows into an empty table, keys unchecked, as one bulk write that locks the whole table, so
// a second session's rows would only wait for it (and fail once innodb_lock_wait_timeout
// passes).
unsigned restore_worker_count(std::size_t files) {
  return dump_worker_count(2 * os::usable_cpu_count(), std::nullopt, files);
}

// A file the client failed on, and why.
struct JobFailure {
  std::size_t job = 0;
  AppError error;
  unsigned server_code = 0;  // of the statement it failed on, when the server refused one
};

// Runs the jobs, several at a time, each thread with its own handle on the archive. Unless
// `keep_going`, no further file starts after the first failure. A damaged archive or the
// budget ends the run with that error; files the client failed on are returned in job order.
Result<std::vector<JobFailure>> run_jobs(const clients::MySqlOptions& server, const HeldArchive& archive_file,
                                         const std::vector<SqlJob>& jobs, SharedBudget& budget,
                                         ProgressCounter* progress, bool keep_going, unsigned max_workers = 0,
                                         std::optional<std::chrono::seconds> lock_wait = std::nullopt) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<AppError> fatal;
  std::vector<JobFailure> failed;
  const auto work = [&] {
    auto archive = ArchiveHandle::open(archive_file);
    if (!archive) {
      std::lock_guard lock(mutex);
      stop = true;
      if (!fatal) fatal = archive.error();
      return;
    }
    std::optional<ScriptSession> session;
    for (std::size_t i; !stop && (i = next++) < jobs.size();) {
      const SqlJob& job = jobs[i];
      Status ran;
      if (!session) {
        auto opened = ScriptSession::open(server, lock_wait);
        if (opened) session.emplace(*std::move(opened));
        else ran = fail(opened.error());
      }
      if (session) {
        ran = session->run(archive->get(), job.entry, job.database, budget, job.replaces,
                           job.gone ? std::optional<std::string>("DROP TABLE IF EXISTS " +
                                                                 clients::quote_identifier(job.object))
                                    : std::nullopt);
      }
      if (ran) {
        if (progress) progress->step();
        continue;
      }
      std::lock_guard lock(mutex);
      const ErrorKind kind = ran.error().kind;
      if (kind == ErrorKind::Io || kind == ErrorKind::Validation) {
        stop = true;
        if (!fatal) fatal = ran.error();
      } else {
        if (!keep_going) stop = true;
        failed.push_back({i, ran.error(), session ? session->failed_code() : 0});
      }
    }
  };
  {
    const unsigned workers = max_workers ? std::min(max_workers, restore_worker_count(jobs.size()))
                                         : restore_worker_count(jobs.size());
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < workers; ++w) {
      threads.emplace_back([&, w] {
        os::name_this_thread(fmt::format("restore-{}", w));
        work();
      });
    }
    work();
  }
  if (fatal) return fail(*fatal);
  std::sort(failed.begin(), failed.end(), [](const JobFailure& a, const JobFailure& b) { return a.job < b.job; });
  return failed;
}

// Logs each failure and keeps it, file and reason, for the restore's failure.
void note_failures(const std::vector<SqlJob>& jobs, const std::vector<JobFailure>& failed,
                   std::vector<std::string>& notes) {
  for (const auto& f : failed) {
    logger()->warn("Failed to restore {}: {}", jobs[f.job].label, f.error.to_string());
    notes.push_back(fmt::format("{} ({})", jobs[f.job].label, f.error.message));
  }
}

// The restore's failure naming each file that failed and why, after what was restored.
AppError failed_files(std::string_view backup_id, const std::vector<std::string>& notes,
                      const std::string& restored = {}) {
  // Shown as it stands, on every face: it names the files and the server's reasons.
  AppError error = AppError::internal(fmt::format("Backup '{}' was not fully restored: {}{} file(s) failed: {}",
                                                  backup_id, restored, notes.size(), fmt::join(notes, "; ")));
  error.whole_sentence = true;
  return error;
}

// Whether every statement of `jobs` is one the server takes (max_allowed_packet), found
// before the first write: a restore refused at a long row would have emptied its table.
// The dump's record of its longest statement answers when given; else each file as long as
// the limit is read through the splitter, several at a time.
Status check_statement_lengths(const config::ZentrixConfig& config, const HeldArchive& archive_file,
                               const std::vector<SqlJob>& jobs, std::optional<std::uint64_t> longest,
                               std::string_view backup_id) {
  auto connection = clients::MySqlConnection::connect(restore_session_options(config));
  if (!connection) return fail(connection.error());
  std::uint64_t max_packet = std::uint64_t{64} << 20;
  if (auto limit = connection->query("SELECT @@max_allowed_packet"); limit && !limit->rows.empty()) {
    if (auto bytes = limit->rows.front().as_u64(0)) max_packet = *bytes;
  }
  const auto refusal = [&](const std::string& what) {
    return AppError::validation(fmt::format(
        "Backup '{}' is not restored: {}, and the server takes statements of at most {} bytes (max_allowed_packet). "
        "Nothing was restored; raise max_allowed_packet on the server and restore it again.",
        backup_id, what, max_packet));
  };
  if (longest) {
    if (*longest > max_packet) return fail(refusal(fmt::format("its longest statement has {} bytes", *longest)));
    return {};
  }
  std::vector<const SqlJob*> long_files;
  for (const SqlJob& job : jobs) {
    if (job.entry.size > max_packet) long_files.push_back(&job);
  }
  if (long_files.empty()) return {};
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<AppError> found;
  const auto work = [&] {
    auto archive = ArchiveHandle::open(archive_file);
    if (!archive) {
      std::lock_guard lock(mutex);
      if (!found) found = archive.error();
      return;
    }
    const auto piece = std::make_unique_for_overwrite<char[]>(kFeedPiece);
    for (std::size_t i; (i = next++) < long_files.size();) {
      {
        std::lock_guard lock(mutex);
        if (found) return;
      }
      const SqlJob& job = *long_files[i];
      SqlScriptSplitter splitter(static_cast<std::size_t>(max_packet));
      const auto ignore = [](std::string_view, std::uint64_t) -> Status { return {}; };
      Status scanned;
      auto file = EntryReader::open(archive->get(), job.entry);
      if (!file) scanned = fail(file.error());
      while (scanned) {
        auto n = file->read(piece.get(), kFeedPiece);
        if (!n) {
          scanned = fail(n.error());
          break;
        }
        if (*n == 0) {
          scanned = splitter.finish(ignore);
          break;
        }
        scanned = splitter.feed(std::string_view(piece.get(), *n), ignore);
      }
      if (scanned) continue;
      std::lock_guard lock(mutex);
      if (found) return;
      found = scanned.error().kind == ErrorKind::MySqlConnection
                  ? refusal(fmt::format("{}: {}", job.label, scanned.error().message))
                  : scanned.error();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < restore_worker_count(long_files.size()); ++w) {
      threads.emplace_back([&, w] {
        os::name_this_thread(fmt::format("restore-check-{}", w));
        work();
      });
    }
    work();
  }
  if (found) return fail(*found);
  return {};
}

// The declared sizes of everything to be fed, against the limit, before anything runs.
Status check_declared_sizes(const RestorePlan& plan, const releases::UnpackLimits& limits) {
  std::vector<const ArchiveEntry*> entries;
  for (const auto& kind : plan.kinds) {
    for (const auto& job : kind) entries.push_back(&job.entry);
  }
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->index < b->index; });
  auto budget = releases::UnpackBudget::limit_only(limits);
  for (const auto* entry : entries) {
    if (!budget.fits(entry->size)) return fail(budget.refusal(entry->name));
    budget.spend(entry->size);
  }
  return {};
}

// What a structured plan must pass before the restore changes anything.
Status check_structured_plan(const config::ZentrixConfig& config, const RestorePlan& plan, std::string_view backup_id) {
  if (plan.databases.empty()) {
    return fail(AppError::not_found_sentence(
        fmt::format("Backup '{}' has nothing to restore: its archive holds no database", backup_id)));
  }
  return check_declared_sizes(plan, releases::unpack_limits(config));
}

// Whether the restore keeps the history of system-versioned tables, found before the first
// write: the server must take back the history the archive holds, and a table the server
// keeps history for is not replaced by one of the archive's without it (an archive made
// before history was kept, or of a table versioned since), which would delete that history.
Status check_history(const config::ZentrixConfig& config, const RestorePlan& plan,
                     const std::set<std::pair<std::string, std::string>>& history, std::string_view backup_id) {
  auto connection = clients::MySqlConnection::connect(restore_session_options(config));
  if (!connection) return fail(connection.error());
  const auto names = [](const auto& tables) {
    std::vector<std::string> out;
    for (const auto& [database, table] : tables) out.push_back(fmt::format("{}.{}", database, table));
    return fmt::format("{}", fmt::join(out, ", "));
  };
  if (!history.empty()) {
    std::string reason;
    if (auto on = connection->execute("SET SESSION system_versioning_insert_history = 1"); !on) {
      reason = fmt::format("it has no system_versioning_insert_history, which MariaDB 10.11 and later have ({})",
                           on.error().message);
    } else if (auto secure = connection->query("SELECT @@global.secure_timestamp"); !secure || secure->rows.empty()) {
      reason = "its secure_timestamp cannot be read";
    } else if (const std::string value = secure->rows.front().text(0); value != "NO") {
      reason = fmt::format("its secure_timestamp is {}; set it to NO", value);
    }
    if (!reason.empty()) {
      return fail(AppError::validation(fmt::format(
          "Backup '{}' is not restored: it holds the history of the system-versioned table(s) {}, which this server "
          "cannot load back: {}. Nothing was restored.",
          backup_id, names(history), reason)));
    }
  }
  std::set<std::pair<std::string, std::string>> versioned;
  for (const std::string& database : plan.databases) {
    auto rows = connection->query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'SYSTEM VERSIONED'",
        {database});
    if (!rows) return fail(AppError::mysql_connection(rows.error().message));
    for (const auto& row : rows->rows) versioned.insert({database, base::lower(row.text(0))});
  }
  std::set<std::pair<std::string, std::string>> lost;
  for (const SqlJob& table : plan.kinds[0]) {
    if (versioned.contains({table.database, base::lower(table.object)}) &&
        !history.contains({table.database, table.object})) {
      lost.insert({table.database, table.object});
    }
  }
  if (lost.empty()) return {};
  return fail(AppError::validation(fmt::format(
      "Backup '{}' is not restored: this server keeps the history of the system-versioned table(s) {}, which the "
      "backup does not hold, and restoring it would delete that history. Nothing was restored; to restore it "
      "anyway, first copy that history elsewhere and drop those tables.",
      backup_id, names(lost))));
}

// Whether the server refused a view for what it reads being missing: a table or view (1146,
// 1356), a column (1054), a function (1305) or a database (1049).
bool reads_what_is_missing(unsigned server_code) {
  return server_code == 1146 || server_code == 1356 || server_code == 1054 || server_code == 1305 ||
         server_code == 1049;
}

// What the server answers when a statement waited lock_wait_timeout for a metadata lock.
constexpr unsigned kLockWaitTimeout = 1205;

// How long the restore's session waits for the server's locks in one try. A client killed
// while it waits leaves its statement at the server no longer than this, and its statement
// then is a LOCK TABLES, never a DROP.
constexpr std::chrono::seconds kLockTry{2};

// The connections that hold the tables `tables` (database, name) in use, as
// "connection 12 (app@10.0.0.5, database la, idle for 45 s in an open transaction)": the
// holders of their metadata locks where the server lists them (METADATA_LOCK_INFO), else
// every connection in a transaction or in a statement; empty when the server shows none.
struct Holders {
  std::vector<std::string> described;
  std::vector<std::uint64_t> ids;
};

Holders lock_holders(clients::MySqlConnection& connection, const std::set<std::pair<std::string, std::string>>& tables) {
  std::optional<std::set<std::uint64_t>> holding;
  if (auto locks = connection.query(
          "SELECT THREAD_ID, TABLE_SCHEMA, TABLE_NAME FROM information_schema.METADATA_LOCK_INFO "
          "WHERE THREAD_ID <> CONNECTION_ID()")) {
    std::set<std::uint64_t> ids;
    for (const auto& row : locks->rows) {
      if (!tables.contains({row.text(1), row.text(2)})) continue;
      if (const auto id = row.as_u64(0)) ids.insert(*id);
    }
    if (!ids.empty()) holding = std::move(ids);
  }
  Holders holders;
  auto rows = connection.query(
      "SELECT p.ID, p.USER, p.HOST, p.DB, p.COMMAND, p.TIME, t.trx_mysql_thread_id IS NOT NULL "
      "FROM information_schema.PROCESSLIST p LEFT JOIN information_schema.INNODB_TRX t "
      "ON t.trx_mysql_thread_id = p.ID WHERE p.ID <> CONNECTION_ID() "
      "AND p.COMMAND NOT IN ('Daemon', 'Binlog Dump', 'Binlog Dump GTID') ORDER BY p.ID");
  if (!rows) return holders;
  for (const auto& row : rows->rows) {
    const auto id = row.as_u64(0);
    if (!id) continue;
    const bool in_transaction = row.text(6) == "1";
    const bool idle = row.text(4) == "Sleep";
    if (holding ? !holding->contains(*id) : (idle && !in_transaction)) continue;
    const std::string state = idle ? fmt::format("idle for {} s{}", row.text(5), in_transaction ? " in an open transaction" : "")
                                   : fmt::format("in a statement for {} s", row.text(5));
    holders.ids.push_back(*id);
    holders.described.push_back(
        fmt::format("connection {} ({}@{}{}, {})", *id, base::to_valid_utf8(row.text(1)), base::to_valid_utf8(row.text(2)),
                    row.is_null(3) ? std::string() : ", database " + base::to_valid_utf8(row.text(3)), state));
  }
  return holders;
}

// "End that transaction ..." for the holders found, or what to do without them.
std::string holders_advice(const Holders& holders) {
  if (holders.ids.empty()) {
    // Without the PROCESS privilege an account sees only its own connections; a LOCK TABLES
    // outside a transaction shows only where the server lists the locks.
    return "the server does not show which connection holds them; end the open transactions or table locks on "
           "these tables";
  }
  std::vector<std::string> kills;
  for (const auto id : holders.ids) kills.push_back(fmt::format("KILL {}", id));
  return fmt::format("{} {} them; end {} transaction (or stop the connection: {})", fmt::join(holders.described, ", "),
                     holders.ids.size() == 1 ? "holds" : "hold", holders.ids.size() == 1 ? "that" : "those",
                     fmt::join(kills, ", "));
}

// The restore's wait for the tables it replaces: bounded by `limit`, and said while it lasts.
struct TableWait {
  std::string_view backup_id;
  std::chrono::seconds limit;
  std::set<std::pair<std::string, std::string>> tables;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next_said = started;
  // Whether a table was dropped yet, and whether the wait was given up.
  bool dropped = false;
  bool gave_up = false;
};

// Runs `statement`, tried again while another connection holds the tables it needs, each try
// waiting kLockTry; says who holds them and how long the restore waits; after the wait's
// limit, the refusal that names them.
Status run_when_free(clients::MySqlConnection& connection, const std::string& statement, TableWait& wait) {
  for (;;) {
    if (auto ran = connection.execute_text(statement); ran || connection.last_error_code() != kLockWaitTimeout) {
      return ran;
    }
    const Holders holders = lock_holders(connection, wait.tables);
    const auto now = std::chrono::steady_clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - wait.started);
    if (waited >= wait.limit) {
      wait.gave_up = true;
      return fail(AppError::validation(fmt::format(
          "Backup '{}' is not restored: the tables it replaces stayed in use for {} s: {}, and restore it again. {}",
          wait.backup_id, waited.count(), holders_advice(holders),
          wait.dropped ? "The tables not dropped yet were left as they are." : "Nothing was dropped or restored.")));
    }
    if (now >= wait.next_said) {
      logger()->warn("Restore of backup {} is waiting for the tables it replaces: {} to let it go on. {}; the restore "
                     "gives up in {} s.",
                     wait.backup_id, holders_advice(holders),
                     wait.dropped ? "Some tables were dropped already" : "Nothing has been dropped yet",
                     (wait.limit - waited).count());
      wait.next_said = now + std::chrono::seconds(15);
    }
  }
}

// What the mark says of a restore that has begun to change the databases.
std::string restoring_state(const std::vector<SqlJob>& tables) {
  std::set<std::string> databases;
  for (const SqlJob& table : tables) databases.insert(table.database);
  if (tables.empty()) return "while it replaced the objects of the backup: the databases may be partly restored";
  return fmt::format("while it restored {} table(s) of {} (each dropped first where the server held it): those "
                     "tables may be missing or partly loaded",
                     tables.size(), fmt::join(databases, ", "));
}

// Drops every table the restore makes again, in one session with the foreign key checks off,
// before any is loaded: a table's DROP in a loading session would otherwise wait for the load
// of a table that refers to it (InnoDB locks the referring tables to drop the one they
// refer to) and fail at the lock wait timeout. A table that cannot be dropped here is left
// to its own file, which says why; a view of a table's name too.
// The tables are first locked, all at once, for writing: a connection that holds one in use
// (a transaction that read it) makes the restore wait, bounded and said (run_when_free), and
// a restore that gives up or is killed there has dropped nothing and leaves no DROP queued
// behind it. Once they are locked the state is recorded in the mark, then they are dropped.
// Only the names the server holds are dropped: a DROP TABLE IF EXISTS of a table that is not
// there still costs the server a synced write (about 13 ms each on a busy disk, seconds for a
// few hundred tables, as after a database was lost). The rest go many to a statement; a
// statement the server refuses is taken again one table at a time, so a table that cannot be
// dropped keeps no other standing. Each table that is gone afterwards is marked so.
// The triggers of the dropped tables go with them: those the backup does not hold are named.
// `all_tables` holds the sequences too (a sequence is a table of one row to the server). The
// views the backup replaces that the server holds, and can open, are locked with them: one
// in use holds the restore before anything is dropped, as a table does, though they are
// made again only after the tables are loaded.
Status drop_tables_first(const clients::MySqlOptions& server, std::vector<SqlJob>& all_tables,
                         const std::vector<SqlJob>& views,
                         const std::set<std::pair<std::string, std::string>>& backup_triggers, TableWait& wait,
                         RestoreMark& mark) {
  if (all_tables.empty()) return mark.stage(restoring_state(all_tables));
  auto connection = clients::MySqlConnection::connect(server);
  if (!connection) return fail(connection.error());
  if (auto off = connection->execute("SET SESSION FOREIGN_KEY_CHECKS = 0"); !off) return fail(off.error());
  if (auto bounded = connection->execute(fmt::format("SET SESSION lock_wait_timeout = {}", kLockTry.count())); !bounded) {
    return fail(bounded.error());
  }
  std::vector<SqlJob*> tables;  // held by the server
  std::vector<SqlJob*> unsure;  // perhaps held: dropped without the lock
  std::vector<const SqlJob*> live_views;  // held by the server, to lock only
  std::vector<std::string> removed;
  {
    // Each database's tables, as they are and in ASCII lower case (a server that folds names
    // holds them so), with whether each is a view; a name of other letters is dropped
    // whatever the list says. When the list cannot be read every table is dropped.
    std::map<std::string, std::optional<std::map<std::string, bool>>> held;
    for (const SqlJob& table : all_tables) {
      auto [at, added] = held.try_emplace(table.database);
      if (!added) continue;
      auto names = connection->query(
          "SELECT TABLE_NAME, TABLE_TYPE = 'VIEW' FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?",
          {table.database});
      if (!names) continue;
      at->second.emplace();
      for (const auto& row : names->rows) {
        at->second->emplace(row.text(0), row.text(1) == "1");
        at->second->emplace(base::lower(row.text(0)), row.text(1) == "1");
      }
      auto triggers = connection->query(
          "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?",
          {table.database});
      if (!triggers) continue;
      for (const auto& row : triggers->rows) {
        const bool replaced = std::any_of(all_tables.begin(), all_tables.end(), [&](const SqlJob& t) {
          return t.database == table.database && base::lower(t.object) == base::lower(row.text(1));
        });
        if (replaced && !backup_triggers.contains({table.database, row.text(0)})) {
          removed.push_back(fmt::format("trigger {}.{} (on {}.{})", table.database, row.text(0), table.database, row.text(1)));
        }
      }
    }
    for (const SqlJob& view : views) {
      const auto at = held.find(view.database);
      if (at == held.end() || !at->second) continue;
      auto found = at->second->find(view.object);
      if (found == at->second->end()) found = at->second->find(base::lower(view.object));
      if (found != at->second->end() && found->second) live_views.push_back(&view);
    }
    for (SqlJob& table : all_tables) {
      const auto& names = held.at(table.database);
      const bool ascii = std::all_of(table.object.begin(), table.object.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      auto found = names ? names->find(table.object) : std::map<std::string, bool>::const_iterator();
      if (names && found == names->end()) found = names->find(base::lower(table.object));
      if (names && found != names->end()) {
        if (!found->second) tables.push_back(&table);
      } else if (!names || !ascii) {
        unsure.push_back(&table);
      } else {
        table.gone = true;
      }
    }
  }
  const auto name = [](const SqlJob* table) {
    return fmt::format("{}.{}", clients::quote_identifier(table->database), clients::quote_identifier(table->object));
  };
  // A view the server cannot open (one over a table that is gone) cannot be locked, and
  // would refuse the whole lock: only those it opens are locked.
  if (!live_views.empty()) {
    std::string check = "CHECK TABLE ";
    for (const SqlJob* view : live_views) check += name(view) + ", ";
    check.resize(check.size() - 2);
    std::set<std::string> opened;
    if (auto checked = connection->query(check)) {
      std::set<std::string> failed;
      for (const auto& row : checked->rows) {
        const std::string type = base::lower(row.text(2));
        if (type == "status" && row.text(3) == "OK") opened.insert(row.text(0));
        if (type == "error") failed.insert(row.text(0));
      }
      for (const std::string& f : failed) opened.erase(f);
    }
    std::erase_if(live_views, [&](const SqlJob* view) {
      return !opened.contains(fmt::format("{}.{}", view->database, view->object));
    });
  }
  for (const SqlJob* table : tables) wait.tables.insert({table->database, table->object});
  for (const SqlJob* view : live_views) wait.tables.insert({view->database, view->object});
  std::uint64_t max_packet = 1 << 20;
  if (auto limit = connection->query("SELECT @@max_allowed_packet"); limit && !limit->rows.empty()) {
    max_packet = limit->rows.front().as_u64(0).value_or(max_packet);
  }
  bool locked = false;
  // A view the server refuses to lock for another reason (its definer is gone, say) leaves
  // the views to be waited for when they are made: the lock is taken again without them.
  for (bool with_views : {true, false}) {
    if (tables.empty() && (!with_views || live_views.empty())) break;
    std::string lock = "LOCK TABLES ";
    for (const SqlJob* table : tables) lock += name(table) + " WRITE, ";
    if (with_views) {
      for (const SqlJob* view : live_views) lock += name(view) + " WRITE, ";
    }
    lock.resize(lock.size() - 2);
    if (lock.size() >= max_packet / 2) continue;
    auto taken = run_when_free(*connection, lock, wait);
    if (taken) {
      locked = true;
      break;
    }
    if (wait.gave_up) return taken;
    if (with_views && !live_views.empty()) continue;
    logger()->warn("Restore: the tables it replaces could not be locked first ({}); they are dropped one statement "
                   "at a time",
                   taken.error().message);
    break;
  }
  if (auto staged = mark.stage(restoring_state(all_tables)); !staged) return staged;
  // Far under the server's max_allowed_packet: without the lock, one statement drops all or
  // none of its tables.
  const std::size_t drop_statement_bytes = std::max<std::size_t>(32 << 10, max_packet / 2);
  const auto drop = [&](std::vector<SqlJob*>& list) -> Status {
    for (std::size_t first = 0; first < list.size();) {
      std::string statement = "DROP TABLE IF EXISTS " + name(list[first]);
      std::size_t end = first + 1;
      for (; end < list.size() && statement.size() < drop_statement_bytes; ++end) statement += ", " + name(list[end]);
      if (end - first > 1) {
        auto dropped = run_when_free(*connection, statement, wait);
        if (dropped) {
          for (; first < end; ++first) list[first]->gone = true;
          wait.dropped = true;
          continue;
        }
        if (wait.gave_up) return dropped;
      }
      for (; first < end; ++first) {
        const std::string one = "DROP TABLE IF EXISTS " + name(list[first]);
        if (auto dropped = run_when_free(*connection, one, wait); !dropped) {
          if (wait.gave_up) return dropped;
          logger()->warn("Restore: {}: {}", one, dropped.error().message);
        } else {
          list[first]->gone = true;
          wait.dropped = true;
        }
      }
    }
    return {};
  };
  Status dropped = drop(tables);
  if (locked) (void)connection->execute("UNLOCK TABLES");
  if (dropped) dropped = drop(unsure);
  if (!removed.empty()) {
    logger()->warn("Restore of backup {} removed {} object(s) that the backup does not hold, with the tables it "
                   "replaced: {}",
                   wait.backup_id, removed.size(), fmt::join(removed, ", "));
  }
  return dropped;
}

// `untouched` is set when it fails before it changed anything.
Status restore_structured(const config::ZentrixConfig& config, const HeldArchive& archive, const RestorePlan& plan,
                          const std::map<std::pair<std::string, std::string>, std::size_t>& trigger_order,
                          std::string_view backup_id, const RestoreOptions& options, RestoreMark& mark,
                          bool& untouched, std::vector<std::string>& warnings) {
  logger()->info("Restoring structured backup: {}", backup_id);
  const auto limits = releases::unpack_limits(config);
  const clients::MySqlOptions server = restore_session_options(config);
  // The tables and sequences, dropped together first, then each kind made again.
  std::vector<SqlJob> tables = plan.kinds[0];
  std::vector<SqlJob> sequences = plan.kinds[kSequences];
  std::vector<std::string> notes;
  std::vector<std::size_t> failures(plan.kinds.size(), 0);
  {
    if (auto staged = mark.stage("while it waited for the tables it replaces: no table had been dropped, the "
                                 "databases are as they were",
                                 RestoreMark::Changed::Nothing);
        !staged) {
      untouched = true;
      return staged;
    }
    std::set<std::pair<std::string, std::string>> backup_triggers;
    for (const SqlJob& trigger : plan.kinds[2]) backup_triggers.insert({trigger.database, trigger.object});
    TableWait wait{backup_id, options.table_wait, {}};
    std::vector<SqlJob> replaced = std::move(tables);
    const std::size_t table_count = replaced.size();
    replaced.insert(replaced.end(), sequences.begin(), sequences.end());
    Status dropped = drop_tables_first(server, replaced, plan.kinds[1], backup_triggers, wait, mark);
    if (!dropped && !wait.dropped) {
      untouched = true;
      return dropped;
    }
    if (!dropped) logger()->warn("Restore: {}", dropped.error().message);
    // Given up once some were dropped: those are loaded, the others keep what they hold.
    const auto keep = [&](std::vector<SqlJob>& into, std::size_t kind, std::size_t from, std::size_t to) {
      into.clear();
      for (std::size_t i = from; i < to; ++i) {
        if (dropped || replaced[i].gone) {
          into.push_back(std::move(replaced[i]));
        } else {
          notes.push_back(fmt::format("{} (not replaced: its table stayed in use)", replaced[i].label));
          ++failures[kind];
        }
      }
    };
    keep(tables, 0, 0, table_count);
    keep(sequences, kSequences, table_count, replaced.size());
  }
  {
    auto connection = clients::MySqlConnection::connect(server);
    if (!connection) return fail(connection.error());
    for (const std::string& database : plan.databases) {
      if (auto made = connection->execute(
              fmt::format("CREATE DATABASE IF NOT EXISTS `{}`{}", escape_backticks(database),
                          plan.options.contains(database) ? plan.options.at(database) : std::string()));
          !made) {
        return fail(AppError::mysql_connection(fmt::format("mysql command failed: {}", made.error().message)));
      }
    }
  }
  SharedBudget budget(releases::UnpackBudget::limit_only(limits));
  // Sequences first: a table whose default draws from one cannot be made without it.
  const auto sequences_failed = run_jobs(server, archive, sequences, budget, nullptr, true, 0, options.table_wait);
  if (!sequences_failed) return fail(sequences_failed.error());
  note_failures(sequences, *sequences_failed, notes);
  failures[kSequences] += sequences_failed->size();
  // Tables of every database at once, the largest first; then each later kind once the
  // kinds it may need are in: views read tables (and other views), triggers belong to
  // tables, events may call routines.
  std::stable_sort(tables.begin(), tables.end(), [](const SqlJob& a, const SqlJob& b) { return a.entry.size > b.entry.size; });
  ProgressCounter counter("Restore", "tables restored", tables.size(), options.progress);
  auto failed = run_jobs(server, archive, tables, budget, &counter, true);
  if (!failed) return fail(failed.error());
  failures[0] += failed->size();
  note_failures(tables, *failed, notes);

  // Each later kind runs whole even when a file of it or of an earlier kind failed: a table
  // that could not be restored is no reason to leave the others without their triggers.
  // A view over a view that sorts after it fails until that one exists: the views that
  // failed are run again while each round makes at least one.
  // Their sessions wait for the server's locks no longer than the restore waits for its
  // tables: an object another connection holds in use fails with the server's reason.
  std::vector<SqlJob> views = plan.kinds[1];
  while (!views.empty()) {
    auto round = run_jobs(server, archive, views, budget, nullptr, true, 0, options.table_wait);
    if (!round) return fail(round.error());
    if (round->empty()) break;
    if (round->size() == views.size()) {
      // A view over what the server does not hold (a table or column dropped since the view
      // was made, before the backup) could not be made when the backup was taken either:
      // it is named and left out. What the archive's own objects failed on is already
      // failed with them; any other reason fails the view.
      std::vector<JobFailure> failed_views;
      for (const JobFailure& f : *round) {
        if (!reads_what_is_missing(f.server_code)) {
          failed_views.push_back(f);
          continue;
        }
        const std::string warning = fmt::format(
            "view {}.{} was not restored: it reads what the server does not hold ({}); it was broken when the "
            "backup was made, or what it reads failed to restore",
            views[f.job].database, views[f.job].object, f.error.message);
        logger()->warn("Restore of backup {}: {}", backup_id, warning);
        warnings.push_back(warning);
      }
      note_failures(views, failed_views, notes);
      failures[1] = round->size();
      break;
    }
    std::vector<SqlJob> again;
    for (const auto& f : *round) again.push_back(views[f.job]);
    views = std::move(again);
  }
  for (std::size_t kind = 2; kind < kSequences; ++kind) {
    std::vector<SqlJob> jobs = plan.kinds[kind];
    // Triggers fire in the order they were made: they are made again one after another,
    // in the manifest's order (the order the dump found them in).
    const bool in_order = kObjectKinds[kind] == "triggers";
    if (in_order) {
      const auto position = [&](const SqlJob& job) {
        const auto at = trigger_order.find({job.database, job.object});
        return at == trigger_order.end() ? trigger_order.size() : at->second;
      };
      std::stable_sort(jobs.begin(), jobs.end(),
                       [&](const SqlJob& a, const SqlJob& b) { return position(a) < position(b); });
    }
    auto kind_failed = run_jobs(server, archive, jobs, budget, nullptr, true, in_order ? 1 : 0, options.table_wait);
    if (!kind_failed) return fail(kind_failed.error());
    note_failures(jobs, *kind_failed, notes);
    failures[kind] = kind_failed->size();
  }
  if (notes.empty()) return {};
  std::vector<std::string> restored;
  for (std::size_t kind = 0; kind < plan.kinds.size(); ++kind) {
    if (plan.kinds[kind].empty()) continue;
    restored.push_back(fmt::format("{} of {} {}", plan.kinds[kind].size() - failures[kind], plan.kinds[kind].size(),
                                   kObjectKinds[kind]));
  }
  return fail(failed_files(backup_id, notes, fmt::format("restored {}; ", fmt::join(restored, ", "))));
}

// A legacy archive's one dump: the first at its top, which selects its databases itself.
Result<const ArchiveEntry*> legacy_dump(const config::ZentrixConfig& config, const std::vector<ArchiveEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.name.find('/') != std::string::npos || fs::path(entry.name).extension() != ".sql") continue;
    auto budget = releases::UnpackBudget::limit_only(releases::unpack_limits(config));
    if (!budget.fits(entry.size)) return fail(budget.refusal(entry.name));
    return &entry;
  }
  return fail(AppError::not_found_sentence("No restorable content found in backup zip"));
}

Status restore_legacy(const config::ZentrixConfig& config, const HeldArchive& archive, const ArchiveEntry& entry,
                      std::string_view backup_id) {
  logger()->info("Restoring legacy backup: {}", backup_id);
  auto session = ScriptSession::open(restore_session_options(config));
  if (!session) return fail(session.error());
  auto handle = ArchiveHandle::open(archive);
  if (!handle) return fail(handle.error());
  SharedBudget shared(releases::UnpackBudget::limit_only(releases::unpack_limits(config)));
  return session->run(handle->get(), entry, std::nullopt, shared);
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

// Copies the LAN share's archive, opened in the share with no link followed, to the local
// path, checked as a bucket copy is.
Status fetch_from_lan(os::StreamFile& lan_archive, const fs::path& local, const BackupRecord& record) {
  const fs::path tmp = local.parent_path() / (local.filename().string() + ".tmp");
  if (auto copied = os::copy_file_flushed(lan_archive, tmp); !copied) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return copied;
  }
  return publish_fetched(tmp, local, record, "LAN");
}

}  // namespace

const BackupRecord* latest_full_backup(const std::vector<BackupRecord>& newest_first) {
  const auto it = std::find_if(newest_first.begin(), newest_first.end(), [](const BackupRecord& r) {
    return r.status == BackupStatus::Completed && r.type == BackupType::Full;
  });
  return it == newest_first.end() ? nullptr : &*it;
}

AppError unreadable_binlog_start(std::string_view backup_id, std::string_view manifest_entry, const AppError& why) {
  return AppError::validation(fmt::format(
      "Backup '{}' is not restored: its {} does not say where its dump began in the binary log ({}), so the changes "
      "made after it cannot be told from those it holds. Nothing was restored.",
      backup_id, manifest_entry, why.message));
}

Status check_partial_confirmed(const BackupRecord& record, bool confirmed) {
  if (record.type != BackupType::Partial || confirmed) return {};
  return fail(AppError::validation(fmt::format(
      "Backup {} is a partial backup: it holds the structure of the tables but none of their rows, so restoring it "
      "empties every table in its databases. It is restored only when that is confirmed (--allow-partial, or "
      "\"allow_partial\": true in the request). Nothing was restored.",
      record.id)));
}

Status restore_from_backup(std::string_view backup_id, const RestoreOptions& options) {
  return restore_from_backup(backup_id, base::SysTime(std::chrono::system_clock::now()), options);
}

namespace {

Status restore_recorded(std::string_view backup_id, base::SysTime now, const RestoreOptions& options,
                        ChangeRecord& change);

}  // namespace

Status restore_from_backup(std::string_view backup_id, base::SysTime now, const RestoreOptions& options) {
  ChangeRecord change("restore");
  auto restored = restore_recorded(backup_id, now, options, change);
  change.settle(restored ? nullptr : &restored.error(), "restored");
  return restored;
}

namespace {

Status restore_recorded(std::string_view backup_id, base::SysTime now, const RestoreOptions& options,
                        ChangeRecord& change) {
  auto turn = BackupTurn::take("restore");
  if (!turn) return fail(turn.error());
  change.begin(*turn, backup_id);
  RestoreMark mark;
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
  if (auto confirmed = check_partial_confirmed(record, options.allow_partial); !confirmed) return confirmed;
  // The id names local files; one from an edited history must not climb out of the folder.
  if (auto fit = check_hospital_code_for_paths(record.id); !fit || record.id.empty()) {
    return fail(AppError::invalid_config(fmt::format("Backup id '{}' cannot be used as a file name", backup_id)));
  }

  const fs::path local = backups_dir() / backup_file_name(record.id);
  std::error_code ec;
  bool present = fs::exists(local, ec);
  const bool fetched = !present;
  std::optional<AppError> refused;
  if (!present && config.gcs_credentials_path && !config.gcs_credentials_path->empty()) {
    present = fetch_from_bucket(config, record, now, local, refused);
  }
  if (!present) {
    const bool lan = config.lan.enabled && !config.lan.path.empty() && check_hospital_code_for_paths(config.hospital_code);
    // Read through the share opened once, with no link below it followed.
    auto lan_folder = lan ? open_lan_folder(config.lan.path, fs::path(config.hospital_code) / "backups", false)
                          : Result<os::OpenFolder>(fail(AppError::not_found("LAN path")));
    auto lan_archive = lan_folder ? lan_folder->open_read(backup_file_name(record.id))
                                  : Result<os::StreamFile>(fail(lan_folder.error()));
    if (!lan_archive) {
      if (lan) logger()->info("No LAN copy of {}: {}", record.id, lan_archive.error().to_string());
      if (refused) return fail(*refused);
      // Something at the copy's place that is not taken (a link, a FIFO, a folder, or a
      // link on the way there) is said, not left for the log.
      const fs::path lan_copy = fs::path(config.lan.path) / config.hospital_code / "backups" / backup_file_name(record.id);
      if (lan && fs::symlink_status(lan_copy, ec).type() != fs::file_type::not_found) {
        return fail(AppError::invalid_config(
            fmt::format("Backup file not found locally or on GCS, and the LAN copy is not used: {}",
                        lan_archive.error().message)));
      }
      return fail(AppError::invalid_config("Backup file not found locally, on GCS, or on LAN path."));
    }
    logger()->info("Restoring backup from LAN: {}", (lan_folder->path() / backup_file_name(record.id)).string());
    if (auto copied = fetch_from_lan(*lan_archive, local, record); !copied) return copied;
  }

  // The archive is read in place: each SQL file goes from its entry straight to a client.
  auto held = os::StreamFile::open_regular(local);
  if (!held) return fail(held.error());
  const HeldArchive archive{&*held, local};
  auto handle = ArchiveHandle::open(archive);
  if (!handle) return fail(handle.error());
  auto entries = list_entries(handle->get());
  if (!entries) return fail(entries.error());
  // A copy fetched just now was checked against the record's checksum on its way in.
  if (!(fetched && record.sha256)) {
    if (auto whole = check_archive_whole(config, handle->get(), archive, record, *entries); !whole) return whole;
  }
  const auto root = structured_root(*entries);
  ManifestFacts facts;
  std::optional<RestorePlan> plan;
  const ArchiveEntry* dump = nullptr;
  if (root) {
    if (auto listed = check_manifest(handle->get(), *entries, *root, record.id, facts); !listed) return listed;
    if (options.binlog_start && !facts.binlog_start) {
      return fail(unreadable_binlog_start(record.id, *root + std::string(kManifestFile), facts.binlog_start.error()));
    }
    auto planned = plan_structured(*entries, *root, record.id);
    if (!planned) return fail(planned.error());
    planned->options = facts.options;
    if (auto fits = check_structured_plan(config, *planned, record.id); !fits) return fits;
    plan = *std::move(planned);
  } else {
    auto found_dump = legacy_dump(config, *entries);
    if (!found_dump) return fail(found_dump.error());
    dump = *found_dump;
  }

  {
    std::vector<SqlJob> fed;
    if (plan) {
      for (const auto& kind : plan->kinds) fed.insert(fed.end(), kind.begin(), kind.end());
    } else {
      fed.push_back({{}, dump->name, *dump, false, {}});
    }
    // The dump's own word is taken only for an archive that matched its recorded checksum.
    const auto longest = record.sha256 ? facts.longest_statement : std::nullopt;
    if (auto fits = check_statement_lengths(config, archive, fed, longest, record.id); !fits) return fits;
  }
  if (plan) {
    if (auto kept = check_history(config, *plan, facts.history, record.id); !kept) return kept;
  }
  if (auto marked = mark.write(record.id); !marked) return marked;
  bool untouched = false;
  std::vector<std::string> warnings;
  Status restored = plan ? restore_structured(config, archive, *plan, facts.trigger_order, record.id, options, mark,
                                              untouched, warnings)
                         : restore_legacy(config, archive, *dump, record.id);
  if (!restored) {
    // A restore that gave up before its first change leaves the databases as they were.
    if (untouched) mark.changed_nothing();
    return restored;
  }
  mark.complete();
  if (options.binlog_start) *options.binlog_start = facts.binlog_start.value_or(std::nullopt);
  if (warnings.empty()) {
    logger()->info("Backup {} restored successfully", record.id);
  } else {
    logger()->warn("Backup {} restored, with {} warning(s): {}", record.id, warnings.size(), fmt::join(warnings, "; "));
    if (options.warnings) options.warnings->insert(options.warnings->end(), warnings.begin(), warnings.end());
  }
  return {};
}

}  // namespace

}  // namespace zentrix::backup
