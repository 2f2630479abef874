/*
 * Keeps the backup records in a TOML file and converts them between text, structs and JSON. A
 * change takes the lock, parses the whole file, edits the records in memory and replaces the file
 * in one step; plain reads skip the lock. The word tables link enum values to the stored text by
 * position, so the reader and both writers depend on the same order.
 */
#include "backup/history.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/record_reader.h"
#include "base/required_fields.h"
#include "base/toml_writer.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/file.h"

namespace zentrix::backup {

namespace fs = std::filesystem;
using base::Json;
using base::Node;

namespace {

// The words of the settings' schedule, in the order of BackupType.
constexpr const auto& kTypeWords = config::kBackupTypeWords;
// Indexed by the numeric value of BackupStatus, for reading and writing alike. Reordering either
// one alone would change the meaning of records already on disk.
constexpr std::array<std::string_view, 3> kStatusWords = {"completed", "failed", "in_progress"};

// Turns the stored text into a time. In "2024-05-01 10:00:00Z" the date fills indexes 0 to 9, so
// the space at index 10 becomes a T before parsing. The error quotes the text as it stood in the
// file.
base::SysTime read_time(const Node& v) {
  std::string text = v.text();
  // RFC 3339 allows a space between date and time.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto t = base::parse_rfc3339(text);
  if (!t) v.fail(fmt::format("invalid RFC 3339 date and time `{}`", v.text()));
  return *t;
}

// Fills a record that starts from the struct's defaults. The last list names the keys that must be
// present; lan_copied, error, size_bytes and sha256 are not in it, so a record without them reads
// as false, none, 0 and none.
BackupRecord read_record(const Node& n) {
  using R = BackupRecord;
  return base::read_required_record<R>(
      n, "struct BackupRecord", R{},
      {
          {"id", [](R& r, const Node& v) { r.id = v.text(); }},
          {"type", [](R& r, const Node& v) { r.type = static_cast<BackupType>(v.variant(kTypeWords)); }},
          {"status", [](R& r, const Node& v) { r.status = static_cast<BackupStatus>(v.variant(kStatusWords)); }},
          {"size_mb", [](R& r, const Node& v) { r.size_mb = v.u64(); }},
          {"created_at", [](R& r, const Node& v) { r.created_at = read_time(v); }},
          {"uploaded", [](R& r, const Node& v) { r.uploaded = v.boolean(); }},
          {"lan_copied", [](R& r, const Node& v) { r.lan_copied = v.boolean(); }},
          {"error", [](R& r, const Node& v) { r.error = v.optional_text(); }},
          {"size_bytes", [](R& r, const Node& v) { r.size_bytes = v.u64(); }},
          {"sha256", [](R& r, const Node& v) { r.sha256 = v.optional_text(); }},
      },
      {"id", "type", "status", "size_mb", "created_at", "uploaded"});
}

BackupHistory read_history(const Node& n) {
  using R = BackupHistory;
  return base::read_required_record<R>(n, "struct BackupHistory", R{},
                                       {
                                           {"records",
                                            [](R& r, const Node& v) {
                                              r.records.clear();
                                              v.for_each_element(
                                                  [&](const Node& el) { r.records.push_back(read_record(el)); });
                                            }},
                                       },
                                       {"records"});
}

std::string time_text(base::SysTime t) { return base::format_rfc3339(t, base::TimeSuffix::Z); }

// Records are read and rewritten under this lock; the lock file lives beside the history.
template <class F>
auto under_lock(F&& body) -> decltype(body()) {
  const fs::path path = backup_history_path();
  // The folder has to exist first, because the lock file is created in it.
  if (auto made = os::create_dirs(path.parent_path()); !made) return fail(made.error());
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  // Runs only once the lock is held, so that it cannot take away a temporary file that another
  // locked writer is still filling.
  os::remove_stale_temps(path);
  return body();
}

// Takes no lock itself, so it serves both the plain reader and a change that already holds the
// lock.
Result<BackupHistory> load_unlocked() {
  const fs::path path = backup_history_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return BackupHistory{};
  auto text = os::read_file(path);
  if (!text) return fail(text.error());
  auto history = parse_backup_history(*text);
  if (!history) return fail(AppError::invalid_config(fmt::format("Failed to parse backup history: {}", history.error())));
  return *std::move(history);
}

Status save_unlocked(const std::vector<BackupRecord>& records) {
  auto text = backup_history_to_toml(records);
  if (!text) return fail(AppError::invalid_config(fmt::format("Failed to serialize backup history: {}", text.error())));
  return os::write_file_atomic(backup_history_path(), *text);
}

}  // namespace

std::string_view backup_type_text(BackupType type) { return kTypeWords[static_cast<std::size_t>(type)]; }
std::string_view backup_type_display(BackupType type) { return type == BackupType::Full ? "Full" : "Partial"; }

// Matches exactly, including case: "partial" is found at index 1 and becomes BackupType::Partial,
// while "Partial" gives no value.
std::optional<BackupType> parse_backup_type(std::string_view text) {
  for (std::size_t i = 0; i < kTypeWords.size(); ++i) {
    if (kTypeWords[i] == text) return static_cast<BackupType>(i);
  }
  return std::nullopt;
}

std::string unknown_backup_type_text(std::string_view text) {
  return fmt::format("Unknown backup type {:?}: use \"{}\" or \"{}\"", text, kTypeWords[0], kTypeWords[1]);
}

std::string_view backup_status_text(BackupStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::string_view backup_status_display(BackupStatus status) {
  switch (status) {
    case BackupStatus::Completed: return "Completed";
    case BackupStatus::Failed: return "Failed";
    case BackupStatus::InProgress: return "InProgress";
  }
  // Reached only by a value outside the three enumerators, such as one cast from a number.
  return "";
}

fs::path backup_history_path() { return config::base_dir() / "backups.toml"; }

base::ReadResult<BackupHistory> parse_backup_history(std::string_view toml_text) {
  auto doc = base::parse_toml_doc(toml_text);
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<BackupHistory>(*doc, [](const Node& root) { return read_history(root); });
}

TextResult<std::string> backup_history_to_toml(const std::vector<BackupRecord>& records) {
  // The reader requires the records key, so an empty list is written out explicitly; an empty file
  // would not parse back.
  if (records.empty()) return std::string("records = []\n");
  std::string out;
  const auto line = [&](std::string_view key, const std::string& value) {
    out += fmt::format("{} = {}\n", key, value);
  };
  // TOML integers are signed 64-bit here, while the sizes are unsigned. 9223372036854775807 is
  // still written; one more is refused, and the whole text with it, so save_unlocked leaves the
  // old file untouched.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const auto& r : records) {
    for (std::uint64_t v : {r.size_mb, r.size_bytes}) {
      if (v > kMax) return std::unexpected(fmt::format("out of range integral type conversion attempted ({})", v));
    }
    if (!out.empty()) out += '\n';
    out += "[[records]]\n";
    line("id", base::toml_string(r.id));
    line("type", base::toml_string(backup_type_text(r.type)));
    line("status", base::toml_string(backup_status_text(r.status)));
    line("size_mb", std::to_string(r.size_mb));
    line("created_at", base::toml_string(time_text(r.created_at)));
    line("uploaded", r.uploaded ? "true" : "false");
    line("lan_copied", r.lan_copied ? "true" : "false");
    // TOML has no null, so an absent value is expressed by leaving the key out. The reader then
    // keeps the default, and the record survives a round trip unchanged.
    if (r.error) line("error", base::toml_string(*r.error));
    line("size_bytes", std::to_string(r.size_bytes));
    if (r.sha256) line("sha256", base::toml_string(*r.sha256));
  }
  return out;
}

// Uses the same keys and words as the TOML form and also leaves out an absent error or sha256. The
// sizes stay unsigned, so the TOML range limit does not apply.
Json backup_record_to_json(const BackupRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["type"] = backup_type_text(r.type);
  j["status"] = backup_status_text(r.status);
  j["size_mb"] = r.size_mb;
  j["created_at"] = time_text(r.created_at);
  j["uploaded"] = r.uploaded;
  j["lan_copied"] = r.lan_copied;
  if (r.error) j["error"] = *r.error;
  j["size_bytes"] = r.size_bytes;
  if (r.sha256) j["sha256"] = *r.sha256;
  return j;
}

// Writers replace the file in one rename, so a reader needs no lock.
Result<BackupHistory> load_backup_history() { return load_unlocked(); }

Status save_backup_history(const std::vector<BackupRecord>& records) {
  return under_lock([&] { return save_unlocked(records); });
}

// Loading, editing and saving share one hold of the lock, so no other locked writer can slip in
// between and have its record overwritten. The callback must not call save_backup_history or
// update_backup_record, which would ask for the same lock again.
Status change_backup_history(const std::function<Status(std::vector<BackupRecord>&)>& change) {
  return under_lock([&]() -> Status {
    auto history = load_unlocked();
    if (!history) return fail(history.error());
    if (auto changed = change(history->records); !changed) return changed;
    return save_unlocked(history->records);
  });
}

// Overwrites all five values, so passing no error clears an earlier one. The type, creation time,
// size_bytes and sha256 stay as they are. An unknown id still returns success, so callers cannot
// tell from the result whether a record was updated.
Status update_backup_record(std::string_view id, BackupStatus status, std::uint64_t size_mb, bool uploaded,
                            bool lan_copied, std::optional<std::string> error) {
  return change_backup_history([&](std::vector<BackupRecord>& records) -> Status {
    auto it = std::find_if(records.begin(), records.end(), [&](const BackupRecord& r) { return r.id == id; });
    if (it != records.end()) {
      it->status = status;
      it->size_mb = size_mb;
      it->uploaded = uploaded;
      it->lan_copied = lan_copied;
      it->error = std::move(error);
    }
    return {};
  });
}

Result<std::vector<BackupRecord>> list_backups() {
  auto history = load_backup_history();
  if (!history) return fail(history.error());
  // Sorts only the loaded copy; the file keeps its order. With times 10:00 (a), 12:00 (b) and
  // 10:00 (c) the result is b, a, c.
  std::stable_sort(history->records.begin(), history->records.end(),
                   [](const BackupRecord& a, const BackupRecord& b) { return a.created_at > b.created_at; });
  return std::move(history->records);
}

}  // namespace zentrix::backup
