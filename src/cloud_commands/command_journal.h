#pragma once

// The commands this server has taken up and not yet settled in the cloud, kept in the
// base folder (cloud-commands.json) so that neither a stop nor a crash can leave one
// "executing" for good. An entry is written before the take-up is sent, names the
// process that runs the command, and gets the outcome as soon as the run ends; it goes
// when the outcome is in the command's document. The daemon and the GUI share the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/record_reader.h"
#include "error/app_error.h"

namespace zentrix::cloud_commands {

struct JournalOutcome {
  bool success = false;
  std::string message;
  std::string executed_at;  // when the run ended (RFC 3339)
  friend bool operator==(const JournalOutcome&, const JournalOutcome&) = default;
};

struct JournalEntry {
  std::string code;
  std::string id;
  std::string type;
  base::Json params = base::Json::object();  // the command's `params` fields
  // The `executed_at` the take-up writes: the command shows it while this server holds it.
  std::string taken_at;
  // The process running the command (its pid and start time); pid 0 when no run is, or
  // will be, under way (the take-up's answer was lost).
  std::uint32_t pid = 0;
  std::int64_t pid_start_ns = 0;
  std::optional<JournalOutcome> outcome;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

[[nodiscard]] std::filesystem::path command_journal_path();

// A missing or unreadable file reads as no entry.
[[nodiscard]] std::vector<JournalEntry> load_command_journal();

// One read-change-write under the file's lock; `change` returns whether it changed
// anything. A failure to write is returned (the entries then stay as they were on disk).
[[nodiscard]] Status change_command_journal(const std::function<bool(std::vector<JournalEntry>&)>& change);

// The entry naming this process as its runner.
[[nodiscard]] JournalEntry entry_run_here(std::string code, std::string id, std::string type, base::Json params,
                                          std::string taken_at);

// Whether the run an entry names is still going on (the same process still lives).
[[nodiscard]] bool run_alive(const JournalEntry& entry);

}  // namespace zentrix::cloud_commands
