/*
 * Stores update records in one TOML file and reads them back strictly. Loading turns text into a
 * document and then into records, and the writer builds the text by hand in the form that the
 * reader accepts. Appending and replacing both pass through `change_history`, which holds an
 * inter-process lock from the load to the atomic write, so changes made through it cannot
 * overwrite each other. Plain reads take no lock. A history that does not parse stops a read with
 * an error, but a change puts the file aside and starts afresh.
 */
#include "updates/update_history.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/required_fields.h"
#include "base/toml_writer.h"
#include "config/store.h"
#include "os/file.h"

namespace zentrix::updates {

namespace fs = std::filesystem;
using base::Node;

namespace {

base::SysTime read_time(const Node& v) {
  const auto t = base::parse_rfc3339(v.text());
  // The dereference on the next line relies on `fail` not returning.
  if (!t) v.fail(fmt::format("input is not an RFC 3339 date-time: {}", v.text()));
  return *t;
}

UpdateRecord read_record(const Node& n) {
  using R = UpdateRecord;
  // The last list names the required keys. `trial_until`, `rollback` and `announce` are not in it,
  // because the writer leaves them out when unset; the defaults of `R{}` then stand: no trial, no
  // reason, nothing to announce.
  return base::read_required_record<R>(
      n, "struct UpdateRecord", R{},
      {
          {"service", [](R& r, const Node& v) { r.service = v.text(); }},
          {"previous_image", [](R& r, const Node& v) { r.previous_image = v.text(); }},
          {"new_image", [](R& r, const Node& v) { r.new_image = v.text(); }},
          {"success", [](R& r, const Node& v) { r.success = v.boolean(); }},
          {"rolled_back", [](R& r, const Node& v) { r.rolled_back = v.boolean(); }},
          {"timestamp", [](R& r, const Node& v) { r.timestamp = read_time(v); }},
          {"duration_seconds", [](R& r, const Node& v) { r.duration_seconds = v.u64(); }},
          {"message", [](R& r, const Node& v) { r.message = v.text(); }},
          {"trial_until", [](R& r, const Node& v) { r.trial_until = read_time(v); }},
          {"rollback", [](R& r, const Node& v) { r.rollback = v.text(); }},
          {"announce", [](R& r, const Node& v) { r.announce = v.boolean(); }},
      },
      {"service", "previous_image", "new_image", "success", "rolled_back", "timestamp", "duration_seconds", "message"});
}

UpdateHistory read_history(const Node& n) {
  using R = UpdateHistory;
  return base::read_required_record<R>(n, "struct UpdateHistory", R{},
                                       {
                                           {"records",
                                            [](R& r, const Node& v) {
                                              r.records.clear();
                                              v.for_each_element([&](const Node& e) { r.records.push_back(read_record(e)); });
                                            }},
                                       },
                                       {"records"});
}

// Keeps an unreadable history for whoever wants to look at it, out of the way of new records.
void set_aside(const fs::path& path, const AppError& why) {
  static const auto logger = log::get("updates");
  // A failure to move the file is only logged; `change_history` goes on with an empty history
  // either way.
  auto aside = os::set_aside_corrupt(path, base::now_file_stamp());
  if (!aside) {
    logger->warn("Update history: could not set aside {}: {}", path.string(), aside.error().message);
  } else {
    logger->warn("Update history: {}; kept the old file as {} and started a new one", why.to_string(), aside->string());
  }
}

}  // namespace

fs::path update_history_path() { return config::base_dir() / "update_history.toml"; }

// Bad TOML and a wrong shape both end as InvalidConfig. `change_history` relies on that kind to
// tell a broken file from one that could not be read.
Result<UpdateHistory> parse_update_history(std::string_view text) {
  auto doc = base::parse_toml_doc(text);
  if (!doc) return fail(AppError::invalid_config("Failed to parse update history: " + doc.error()));
  auto history = base::read_doc<UpdateHistory>(*doc, [](const Node& root) { return read_history(root); });
  if (!history) return fail(AppError::invalid_config("Failed to parse update history: " + history.error()));
  return std::move(*history);
}

Result<UpdateHistory> load_update_history() {
  const fs::path path = update_history_path();
  std::error_code ec;
  // The `error_code` overload keeps a failed look at the path from throwing.
  if (!fs::exists(path, ec)) return UpdateHistory{};
  auto text = os::read_file(path);
  if (!text) return fail(text.error());
  return parse_update_history(*text);
}

Result<std::string> update_history_to_toml(const UpdateHistory& history) {
  // `records` is required on reading, so an empty list must be written out. Without this line,
  // removing the last record would leave an empty file that no longer parses.
  if (history.records.empty()) return std::string("records = []\n");
  std::string out;
  for (const auto& r : history.records) {
    // TOML integers are read as signed 64-bit numbers: 9223372036854775807 is still written, one
    // more is refused. The check fails the whole text, so the caller writes nothing and the old
    // file stays.
    if (r.duration_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(AppError::invalid_config(
          fmt::format("Failed to serialize update history: duration {} is out of range", r.duration_seconds)));
    }
    // Puts a blank line between records but none before the first.
    if (!out.empty()) out += '\n';
    out += "[[records]]\n";
    out += "service = " + base::toml_string(r.service) + "\n";
    out += "previous_image = " + base::toml_string(r.previous_image) + "\n";
    out += "new_image = " + base::toml_string(r.new_image) + "\n";
    out += fmt::format("success = {}\n", r.success);
    out += fmt::format("rolled_back = {}\n", r.rolled_back);
    out += "timestamp = " + base::toml_string(base::format_rfc3339(r.timestamp, base::TimeSuffix::Z)) + "\n";
    out += fmt::format("duration_seconds = {}\n", r.duration_seconds);
    out += "message = " + base::toml_string(r.message) + "\n";
    // The three trial keys are written only when set, since TOML has no null; a record without
    // them reads back with the same defaults.
    if (r.trial_until) {
      out += "trial_until = " + base::toml_string(base::format_rfc3339(*r.trial_until, base::TimeSuffix::Z)) + "\n";
    }
    if (!r.rollback.empty()) out += "rollback = " + base::toml_string(r.rollback) + "\n";
    if (r.announce) out += "announce = true\n";
  }
  return out;
}

namespace {

// Reads the history under its lock, lets `change` edit the records and writes them back.
Status change_history(const std::function<void(std::vector<UpdateRecord>&)>& change) {
  const fs::path path = update_history_path();
  // The directory may not exist before the first record, and both the lock and the write use a
  // path inside it.
  if (auto made = os::create_dirs(path.parent_path()); !made) return made;
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  // Loaded only once the lock is held. Read earlier, a record that another process adds in between
  // would be lost when the file is rewritten.
  auto history = load_update_history();
  if (!history) {
    // Only content that does not parse is replaced by a new history. After a read error the file
    // may be intact, so the change fails and leaves it alone.
    if (history.error().kind != ErrorKind::InvalidConfig) return fail(history.error());
    set_aside(path, history.error());
    history = UpdateHistory{};
  }
  change(history->records);
  // The full text is made before the file is touched, so a record that cannot be serialized leaves
  // the old history in place.
  auto text = update_history_to_toml(*history);
  if (!text) return fail(text.error());
  return os::write_file_atomic(path, *text);
}

}  // namespace

Status append_update_record(const UpdateRecord& record) {
  return change_history([&](std::vector<UpdateRecord>& records) { records.push_back(record); });
}

Status replace_update_record(const UpdateRecord& record, const std::optional<UpdateRecord>& replacement) {
  return change_history([&](std::vector<UpdateRecord>& records) {
    // Searches from the end, so of several equal records the last one is taken. Equality covers
    // every field, trial fields and message included, so callers must pass the record just as the
    // file gives it back.
    const auto found = std::find(records.rbegin(), records.rend(), record);
    if (found == records.rend()) {
      if (replacement) records.push_back(*replacement);
    } else if (replacement) {
      *found = *replacement;
    } else {
      // A reverse iterator's `base()` points one element further on, hence the `next`. With
      // records a, b, c and b found, `found.base()` is c and `std::next(found).base()` is b, the
      // one to erase.
      records.erase(std::next(found).base());
    }
  });
}

Result<std::vector<UpdateRecord>> get_update_history() {
  auto history = load_update_history();
  if (!history) return fail(history.error());
  auto records = std::move(history->records);
  // Sorted by time, not just reversed, because a replacement whose record was missing is appended
  // late and may be out of order: times 10, 30, 20 come back as 30, 20, 10.
  std::stable_sort(records.begin(), records.end(),
                   [](const UpdateRecord& a, const UpdateRecord& b) { return a.timestamp > b.timestamp; });
  return records;
}

// The trial fields (`trial_until`, `rollback`, `announce`) are left out, so readers of this JSON
// cannot tell whether an image is on trial.
nlohmann::ordered_json update_record_to_json(const UpdateRecord& r) {
  return {{"service", r.service},
          {"previous_image", r.previous_image},
          {"new_image", r.new_image},
          {"success", r.success},
          {"rolled_back", r.rolled_back},
          {"timestamp", base::format_rfc3339(r.timestamp, base::TimeSuffix::Z)},
          {"duration_seconds", r.duration_seconds},
          {"message", r.message}};
}

}  // namespace zentrix::updates
