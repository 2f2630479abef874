#include "backup/restore_mark.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/logger.h"
#include "base/time_text.h"
#include "config/store.h"
#include "os/file.h"

namespace zentrix::backup {

namespace fs = std::filesystem;

namespace {

fs::path mark_path() { return config::base_dir() / "restore-in-progress.json"; }
fs::path mark_lock_path() { return fs::path(mark_path().string() + ".lock"); }

// A restore that gave up before it changed anything says so in its mark: the databases are
// then as the restores before it left them.
constexpr const char* kChangedNothing = "changed_nothing";

// "2026-12-16 10:20:00 UTC" from the RFC 3339 text of the mark; the text itself when it is
// not one.
std::string display_time(const std::string& rfc3339) {
  const auto t = base::parse_rfc3339(rfc3339);
  if (!t) return rfc3339.empty() ? std::string("an unknown time") : rfc3339;
  std::string text = base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(*t), base::TimeSuffix::Z);
  text = text.substr(0, 19);
  text[10] = ' ';
  return text + " UTC";
}

std::string text_field(const nlohmann::json& mark, const char* key) {
  return mark.is_object() && mark.contains(key) && mark[key].is_string() ? mark[key].get<std::string>()
                                                                          : std::string();
}

// A mark is small: a larger file is not one this program wrote.
constexpr std::size_t kMarkMaxBytes = 64 * 1024;
// The restores cut off before a mark's that it names one by one; older ones are counted.
constexpr std::size_t kEarlierNamed = 10;

// One restore's entry as this program writes it: its text fields and whether it changed
// nothing. Only these are taken from a file, so nothing else in it (however deep) is
// copied or written again.
nlohmann::json entry_of(const nlohmann::json& mark) {
  nlohmann::json entry = nlohmann::json::object();
  for (const char* key : {"backup_id", "started_at", "state", "unreadable"}) {
    if (auto text = text_field(mark, key); !text.empty()) entry[key] = std::move(text);
  }
  if (mark.is_object() && mark.contains(kChangedNothing) && mark[kChangedNothing].is_boolean() &&
      mark[kChangedNothing].get<bool>()) {
    entry[kChangedNothing] = true;
  }
  return entry;
}

// A mark: its own restore, and those cut off before it, newest first.
struct Mark {
  nlohmann::json head = nlohmann::json::object();
  std::vector<nlohmann::json> earlier;
  std::uint64_t older = 0;  // cut off before those, not named

  bool changed_nothing() const { return head.contains(kChangedNothing); }
  nlohmann::json to_json() const {
    nlohmann::json mark = head;
    if (!earlier.empty()) mark["earlier"] = earlier;
    if (older > 0) mark["older"] = older;
    return mark;
  }
  // `entry` cut off before all of these.
  void add_oldest_first(nlohmann::json entry) {
    if (earlier.size() < kEarlierNamed) {
      earlier.push_back(std::move(entry));
    } else {
      ++older;
    }
  }
};

// `verb`: "does" for the mark read now, "did" for one a later restore carries.
Mark unreadable_mark(const fs::path& path, std::string_view verb, const std::string& why) {
  Mark mark;
  mark.head["unreadable"] = fmt::format("its mark {} {} not read: {}", path.string(), verb, why);
  return mark;
}

// The mark at `path` as read back; one that does not read is said as such.
Mark read_mark(const fs::path& path, std::string_view verb, const std::string& text) {
  if (text.size() > kMarkMaxBytes) {
    return unreadable_mark(path, verb, fmt::format("it is larger than {} bytes", kMarkMaxBytes));
  }
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  Mark mark;
  mark.head = entry_of(doc);
  if (doc.is_object() && doc.contains("earlier") && doc["earlier"].is_array()) {
    for (const auto& earlier : doc["earlier"]) mark.add_oldest_first(entry_of(earlier));
  }
  if (doc.is_object() && doc.contains("older") && doc["older"].is_number_unsigned()) {
    mark.older += doc["older"].get<std::uint64_t>();
  }
  return mark;
}

// "restore of {id} was interrupted at {time} {state}", of one entry.
std::string interrupted_words(const nlohmann::json& entry) {
  if (const auto unread = text_field(entry, "unreadable"); !unread.empty()) {
    return fmt::format("a restore was interrupted ({}): the databases may be partly restored", unread);
  }
  const std::string id = text_field(entry, "backup_id");
  const std::string state = text_field(entry, "state");
  return fmt::format("restore of {} was interrupted at {}{}", id.empty() ? std::string("an unknown backup") : id,
                     display_time(text_field(entry, "started_at")),
                     state.empty() ? std::string(": the databases may be partly restored") : " " + state);
}

// What a mark left by a cut-off restore hands on to the next restore's mark: the databases
// are as every restore cut off before left them, until one completes. A restore that
// changed nothing hands on only what it carried.
Mark left_behind(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  auto text = os::read_trusted_file(path);
  Mark left = text ? read_mark(path, "did", *text) : unreadable_mark(path, "did", text.error().message);
  Mark carried;
  if (!left.changed_nothing()) carried.add_oldest_first(std::move(left.head));
  for (auto& entry : left.earlier) carried.add_oldest_first(std::move(entry));
  carried.older += left.older;
  return carried;
}

// The thread's outermost scope: its lock (held from the mark's writing to the scope's
// end), whether it wrote the mark, and the mark as written.
struct ThreadMark {
  int depth = 0;
  std::optional<os::InterProcessLock> lock;
  bool written = false;
  Mark mark;
};
thread_local ThreadMark t_mark;

Status write_mark(const Mark& mark) { return os::write_file_atomic(mark_path(), mark.to_json().dump()); }

// The job ended having changed nothing: the newest restore cut off before it is the mark
// again, carrying the older ones; with none, there is no mark.
void give_back() {
  Mark& mark = t_mark.mark;
  if (mark.earlier.empty() && mark.older == 0) {
    std::error_code ec;
    fs::remove(mark_path(), ec);
    if (ec) logger()->warn("Could not remove {}: {}", mark_path().string(), ec.message());
    return;
  }
  Mark back;
  if (!mark.earlier.empty()) {
    back.head = std::move(mark.earlier.front());
    back.earlier.assign(std::make_move_iterator(mark.earlier.begin() + 1), std::make_move_iterator(mark.earlier.end()));
  }
  back.older = mark.older;
  // Not given back (a full disk): this restore's own mark stays, which carries them too.
  if (auto written = write_mark(back); !written) {
    logger()->warn("Could not give back the mark of the restore cut off before this one: {}", written.error().message);
  }
}

}  // namespace

RestoreMark::RestoreMark() : outermost_(t_mark.depth == 0) { ++t_mark.depth; }

RestoreMark::~RestoreMark() {
  --t_mark.depth;
  if (!outermost_) return;
  // A job that ends (not killed) with its mark saying it changed nothing leaves the
  // databases as the restores before it did.
  if (t_mark.written && t_mark.mark.changed_nothing()) give_back();
  t_mark.written = false;
  t_mark.mark = {};
  t_mark.lock.reset();
}

Status RestoreMark::write(std::string_view backup_id) {
  if (t_mark.written) return {};
  // Waits only for a reader that is looking at the mark this instant.
  auto lock = os::InterProcessLock::acquire(mark_path());
  if (!lock) return fail(lock.error());
  // An earlier restore cut off left the databases partly restored: this one's mark keeps
  // saying so until a restore completes.
  Mark mark = left_behind(mark_path());
  mark.head = nlohmann::json{
      {"backup_id", std::string(backup_id)},
      {"started_at", base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                                          base::TimeSuffix::Z)}};
  if (auto written = write_mark(mark); !written) {
    AppError error = written.error();
    error.message = fmt::format("cannot record the restore before it changes the databases: {}", error.message);
    return fail(error);
  }
  t_mark.lock = *std::move(lock);
  t_mark.written = true;
  t_mark.mark = std::move(mark);
  return {};
}

Status RestoreMark::stage(std::string_view state, Changed changed) {
  if (!t_mark.written) return {};
  t_mark.mark.head["state"] = std::string(state);
  if (changed == Changed::Nothing) {
    t_mark.mark.head[kChangedNothing] = true;
  } else {
    t_mark.mark.head.erase(kChangedNothing);
  }
  if (auto written = write_mark(t_mark.mark); !written) {
    AppError error = written.error();
    error.message = fmt::format("cannot record how far the restore is before it goes on: {}", error.message);
    return fail(error);
  }
  return {};
}

void RestoreMark::complete() {
  if (!outermost_ || !t_mark.written) return;
  std::error_code ec;
  fs::remove(mark_path(), ec);
  if (ec) logger()->warn("Could not remove {}: {}", mark_path().string(), ec.message());
  t_mark.written = false;
}

void RestoreMark::changed_nothing() {
  if (t_mark.written) t_mark.mark.head[kChangedNothing] = true;
}

std::optional<std::string> interrupted_restore_notice() {
  std::error_code ec;
  if (!fs::exists(mark_path(), ec)) return std::nullopt;
  // A restore that is still running holds the lock; one that cannot be asked is taken as gone.
  auto lock = os::InterProcessLock::try_acquire_path(mark_lock_path());
  if (lock && !*lock) return std::nullopt;
  auto text = os::read_trusted_file(mark_path());
  if (!text && text.error().kind == ErrorKind::NotFound) return std::nullopt;  // a restore completed meanwhile
  // It is there: a restore was cut off, whatever the mark no longer says.
  const Mark mark =
      text ? read_mark(mark_path(), "does", *text) : unreadable_mark(mark_path(), "does", text.error().message);
  std::string notice = interrupted_words(mark.head);
  for (std::size_t i = 0; i < mark.earlier.size(); ++i) {
    notice += fmt::format("{}{}", i == 0 ? " (before it, " : "; before that, ", interrupted_words(mark.earlier[i]));
  }
  if (mark.older > 0) {
    notice += fmt::format("{}{} older restore(s) cut off", mark.earlier.empty() ? " (before it, " : "; and ",
                          mark.older);
  }
  if (!mark.earlier.empty() || mark.older > 0) notice += ")";
  return notice + "; run it again";
}

}  // namespace zentrix::backup
