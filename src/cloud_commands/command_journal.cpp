/*
 * Keeps the command journal as one JSON array that is read and rewritten whole. Changes go through
 * change_command_journal, which holds an inter-process lock from the read to the write; plain
 * loading takes no lock. Entries carry a process id and its start time, so a later reader can tell
 * whether the run behind an entry is still alive.
 */
#include "cloud_commands/command_journal.h"

#include <nlohmann/json.hpp>

#include "cloud_commands/logger.h"
#include "config/store.h"
#include "os/file.h"
#include "os/process.h"

namespace zentrix::cloud_commands {

namespace {

// The "outcome" member is written once a run has ended; its absence marks an entry without a
// result.
base::Json entry_to_json(const JournalEntry& e) {
  base::Json j = {{"code", e.code},         {"id", e.id},   {"type", e.type},
                  {"params", e.params},     {"taken_at", e.taken_at},
                  {"pid", e.pid},           {"pid_start_ns", e.pid_start_ns}};
  if (e.outcome) {
    j["outcome"] = {{"success", e.outcome->success},
                    {"message", e.outcome->message},
                    {"executed_at", e.outcome->executed_at}};
  }
  return j;
}

// A missing code, id, type or taken_at makes the whole entry unreadable. Missing process fields
// become 0, which run_alive takes as not running.
std::optional<JournalEntry> entry_from_json(const base::Json& j) {
  try {
    JournalEntry e;
    e.code = j.at("code").get<std::string>();
    e.id = j.at("id").get<std::string>();
    e.type = j.at("type").get<std::string>();
    if (j.contains("params") && j["params"].is_object()) e.params = j["params"];
    e.taken_at = j.at("taken_at").get<std::string>();
    e.pid = j.value("pid", std::uint32_t{0});
    e.pid_start_ns = j.value("pid_start_ns", std::int64_t{0});
    if (const auto it = j.find("outcome"); it != j.end() && it->is_object()) {
      e.outcome = JournalOutcome{it->at("success").get<bool>(), it->at("message").get<std::string>(),
                                 it->at("executed_at").get<std::string>()};
    }
    return e;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<JournalEntry> read_entries(const std::filesystem::path& path) {
  std::vector<JournalEntry> entries;
  auto text = os::read_file(path);
  if (!text) return entries;
  const auto parsed = base::Json::parse(*text, nullptr, false);
  // Malformed text parses to a discarded value, which is no array either, so one check covers both
  // cases. A file that cannot be read returned above without a warning.
  if (!parsed.is_array()) {
    logger()->warn("Command journal {} is not readable; its entries are ignored", path.string());
    return entries;
  }
  for (const auto& j : parsed) {
    // An unreadable element is skipped alone; the others still load.
    if (auto e = entry_from_json(j)) entries.push_back(std::move(*e));
  }
  return entries;
}

}  // namespace

std::filesystem::path command_journal_path() { return config::base_dir() / "cloud-commands.json"; }

// The result may be outdated by the time it is used, so decide on a change inside the callback of
// change_command_journal.
std::vector<JournalEntry> load_command_journal() { return read_entries(command_journal_path()); }

Status change_command_journal(const std::function<bool(std::vector<JournalEntry>&)>& change) {
  const auto path = command_journal_path();
  if (auto made = os::create_dirs(path.parent_path()); !made) return made;
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  // Done under the lock, so no other caller of this function is in the middle of writing.
  os::remove_stale_temps(path);
  // Reading before the lock could lose an entry: two processes would start from the same list and
  // the second write would drop the first one's addition.
  auto entries = read_entries(path);
  // False leaves the file untouched and counts as success; edits made to the vector are dropped.
  if (!change(entries)) return {};
  base::Json all = base::Json::array();
  for (const auto& e : entries) all.push_back(entry_to_json(e));
  // Owner-only: a command's parameters and log lines are the hospital's business. Texts
  // from outside that are not UTF-8 are kept with replacement characters.
  return os::write_file_atomic(path, all.dump(-1, ' ', false, base::Json::error_handler_t::replace), 0600);
}

JournalEntry entry_run_here(std::string code, std::string id, std::string type, base::Json params,
                            std::string taken_at) {
  JournalEntry e;
  e.code = std::move(code);
  e.id = std::move(id);
  e.type = std::move(type);
  e.params = std::move(params);
  e.taken_at = std::move(taken_at);
  e.pid = os::current_pid();
  // If the process cannot be read, the start time stays 0.
  if (const auto self = os::read_process(e.pid)) e.pid_start_ns = self->start_time.count();
  return e;
}

// The system reuses process ids, so the id alone proves nothing: if pid 4120 ended and another
// program now has it, the start times differ and the run counts as over.
bool run_alive(const JournalEntry& entry) {
  if (entry.pid == 0) return false;
  const auto process = os::read_process(entry.pid);
  return process && process->start_time.count() == entry.pid_start_ns;
}

}  // namespace zentrix::cloud_commands
