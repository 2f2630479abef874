#include "backup/restore_mark.h"

#include <chrono>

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

// The thread's outermost scope: its lock (held from the mark's writing to the scope's
// end) and whether it wrote the mark.
struct ThreadMark {
  int depth = 0;
  std::optional<os::InterProcessLock> lock;
  bool written = false;
  nlohmann::json mark;
};
thread_local ThreadMark t_mark;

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

// "restore of {id} was interrupted at {time} {state}", of one mark without what it carries.
std::string interrupted_words(const nlohmann::json& mark) {
  if (const auto unread = text_field(mark, "unreadable"); !unread.empty()) {
    return fmt::format("a restore was interrupted ({}): the databases may be partly restored", unread);
  }
  const std::string id = text_field(mark, "backup_id");
  const std::string state = text_field(mark, "state");
  return fmt::format("restore of {} was interrupted at {}{}", id.empty() ? std::string("an unknown backup") : id,
                     display_time(text_field(mark, "started_at")),
                     state.empty() ? std::string(": the databases may be partly restored") : " " + state);
}

// The restores cut off before this mark's, newest first, as it carries them.
nlohmann::json earlier_of(const nlohmann::json& mark) {
  if (mark.is_object() && mark.contains("earlier") && mark["earlier"].is_array()) return mark["earlier"];
  return nlohmann::json::array();
}

// What a mark left by a cut-off restore says the databases hold, for the next restore to
// carry: the databases are as every restore cut off before left them, until one completes.
// A restore that changed nothing adds only what it carried.
nlohmann::json left_behind(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return nlohmann::json::array();
  auto text = os::read_trusted_file(path);
  if (!text) {
    return nlohmann::json::array(
        {{{"unreadable", fmt::format("its mark {} did not read: {}", path.string(), text.error().message)}}});
  }
  auto mark = nlohmann::json::parse(*text, nullptr, false);
  if (!mark.is_object()) mark = nlohmann::json::object();
  nlohmann::json earlier = earlier_of(mark);
  if (mark.contains(kChangedNothing) && mark[kChangedNothing] == true) return earlier;
  mark.erase("earlier");
  earlier.insert(earlier.begin(), std::move(mark));
  return earlier;
}

}  // namespace

RestoreMark::RestoreMark() : outermost_(t_mark.depth == 0) { ++t_mark.depth; }

RestoreMark::~RestoreMark() {
  --t_mark.depth;
  if (!outermost_) return;
  t_mark.written = false;
  t_mark.lock.reset();
}

Status RestoreMark::write(std::string_view backup_id) {
  if (t_mark.written) return {};
  // Waits only for a reader that is looking at the mark this instant.
  auto lock = os::InterProcessLock::acquire(mark_path());
  if (!lock) return fail(lock.error());
  nlohmann::json mark{
      {"backup_id", std::string(backup_id)},
      {"started_at", base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                                          base::TimeSuffix::Z)}};
  // An earlier restore cut off left the databases partly restored: this one's mark keeps
  // saying so, and gives it back if this one changes nothing.
  if (auto earlier = left_behind(mark_path()); !earlier.empty()) mark["earlier"] = std::move(earlier);
  if (auto written = os::write_file_atomic(mark_path(), mark.dump()); !written) {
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
  t_mark.mark["state"] = std::string(state);
  if (changed == Changed::Nothing) {
    t_mark.mark[kChangedNothing] = true;
  } else {
    t_mark.mark.erase(kChangedNothing);
  }
  if (auto written = os::write_file_atomic(mark_path(), t_mark.mark.dump()); !written) {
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
  if (!outermost_ || !t_mark.written) return;
  nlohmann::json earlier = earlier_of(t_mark.mark);
  if (earlier.empty()) {
    complete();
    return;
  }
  // The newest restore cut off before this one is the mark again, carrying the older ones.
  nlohmann::json mark = earlier[0];
  earlier.erase(earlier.begin());
  if (!earlier.empty()) mark["earlier"] = std::move(earlier);
  // Not given back (a full disk): this restore's own mark stays, which carries them too.
  if (auto written = os::write_file_atomic(mark_path(), mark.dump()); !written) {
    logger()->warn("Could not give back the mark of the restore cut off before this one: {}", written.error().message);
  }
  t_mark.written = false;
}

std::optional<std::string> interrupted_restore_notice() {
  std::error_code ec;
  if (!fs::exists(mark_path(), ec)) return std::nullopt;
  // A restore that is still running holds the lock; one that cannot be asked is taken as gone.
  auto lock = os::InterProcessLock::try_acquire_path(mark_lock_path());
  if (lock && !*lock) return std::nullopt;
  auto text = os::read_trusted_file(mark_path());
  if (!text && text.error().kind == ErrorKind::NotFound) return std::nullopt;  // a restore completed meanwhile
  if (!text) {
    // It is there: a restore was cut off, whatever the mark no longer says.
    return fmt::format("a restore was interrupted (its mark {} does not read: {}): the databases may be partly "
                       "restored; run it again",
                       mark_path().string(), text.error().message);
  }
  const auto mark = nlohmann::json::parse(*text, nullptr, false);
  std::string notice = interrupted_words(mark);
  const auto earlier = earlier_of(mark);
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    notice += fmt::format("{}{}", i == 0 ? " (before it, " : "; before that, ", interrupted_words(earlier[i]));
  }
  if (!earlier.empty()) notice += ")";
  return notice + "; run it again";
}

}  // namespace zentrix::backup
