#include "cloud_commands/listener.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "backup/history.h"
#include "base/text.h"
#include "base/time_text.h"
#include "cloud_commands/command_age.h"
#include "cloud_commands/executor.h"
#include "cloud_commands/logger.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/commands.h"

namespace zentrix::cloud_commands {

namespace {

constexpr const char* kExpired = "Command expired (older than 5 minutes)";
constexpr const char* kAheadOfClock = "Command rejected: created_at is more than 5 minutes ahead of this server's clock";
constexpr const char* kUnreadableDate = "Command rejected: created_at is missing or is not an RFC 3339 time";
constexpr const char* kMalformed = "Malformed command: missing 'type' field";
constexpr const char* kParamsNotAMap = "Malformed command: 'params' is not a map";

// Why a command's date keeps it from running: the log's words and the command's error.
struct DateRefusal {
  const char* said;
  const char* error;
};

std::optional<DateRefusal> refusal_of(CommandAge age) {
  switch (age) {
    case CommandAge::Expired: return DateRefusal{"expired", kExpired};
    case CommandAge::AheadOfClock: return DateRefusal{"is dated ahead of this server's clock", kAheadOfClock};
    case CommandAge::Unreadable: return DateRefusal{"has no readable created_at", kUnreadableDate};
    case CommandAge::Current: break;
  }
  return std::nullopt;
}

const char* status_of(bool success) { return success ? "completed" : "failed"; }

// Whole microseconds, as the cloud keeps its times: the take-up's time read back from the
// command compares equal to the one written.
std::string time_text(std::chrono::system_clock::time_point t) {
  return base::format_rfc3339(std::chrono::floor<std::chrono::microseconds>(t), base::TimeSuffix::Z);
}

bool same_instant(const std::optional<std::string>& a, const std::string& b) {
  if (!a) return false;
  const auto x = base::parse_rfc3339(*a);
  const auto y = base::parse_rfc3339(b);
  return x && y && std::chrono::floor<std::chrono::microseconds>(*x) == std::chrono::floor<std::chrono::microseconds>(*y);
}

void note(const char* what, const std::string& id, const Status& done) {
  if (!done) {
    logger()->warn("Command listener: could not record {} of {} in {}: {}", what, base::escape_controls(id),
                   command_journal_path().string(), done.error().to_string());
  }
}

void forget(const std::string& code, const std::string& id) {
  note("the end", id, change_command_journal([&](std::vector<JournalEntry>& entries) {
         return std::erase_if(entries, [&](const JournalEntry& e) { return e.code == code && e.id == id; }) > 0;
       }));
}

void keep_outcome(const JournalEntry& settled) {
  note("the outcome", settled.id, change_command_journal([&](std::vector<JournalEntry>& entries) {
         for (auto& e : entries) {
           if (e.code == settled.code && e.id == settled.id) {
             if (e.outcome == settled.outcome) return false;
             e.outcome = settled.outcome;
             return true;
           }
         }
         entries.push_back(settled);
         return true;
       }));
}

// The final write of a command's outcome. True when it landed or can never land; false
// when it should be sent again at the next poll (with the outcome as it then stands).
bool write_outcome(firestore::FirestoreClient& client, JournalEntry& entry) {
  JournalOutcome& outcome = *entry.outcome;
  auto written = outcome.success ? firestore::update_command_status(client, entry.code, entry.id, "completed",
                                                                    outcome.message, std::nullopt, outcome.executed_at)
                                 : firestore::update_command_status(client, entry.code, entry.id, "failed",
                                                                    std::nullopt, outcome.message, outcome.executed_at);
  if (written) {
    logger()->info("Command listener: {} {} — {}", entry.id, status_of(outcome.success), base::escape_controls(outcome.message));
    return true;
  }
  logger()->warn("Command listener: failed to write result for {}: {}", entry.id,
                 base::escape_controls(written.error().to_string()));
  if (!firestore::is_refused_write(written.error())) return false;
  // The outcome itself was refused (a text larger than a document holds, say). Left so,
  // the command would show "executing" for good: a short failure takes its place, and
  // is sent again like any outcome until it lands or is refused in turn.
  constexpr std::string_view kStandInEnd = "could not be stored in the command's record";
  if (!outcome.success && outcome.message.ends_with(kStandInEnd)) {
    logger()->warn("Command listener: the result for {} was refused; it is not sent again", entry.id);
    return true;
  }
  logger()->warn("Command listener: the result for {} was refused; the command is marked failed instead", entry.id);
  std::string short_failure =
      fmt::format("The command {} but its {} ({} bytes) {}", outcome.success ? "completed" : "failed",
                  outcome.success ? "result" : "error", outcome.message.size(), kStandInEnd);
  outcome.success = false;
  outcome.message = std::move(short_failure);
  return write_outcome(client, entry);
}

// Sends a known outcome; the entry goes once it is settled, else it keeps the outcome
// (as it now stands) for the next poll.
void settle(firestore::FirestoreClient& client, JournalEntry entry) {
  if (write_outcome(client, entry)) {
    forget(entry.code, entry.id);
  } else {
    keep_outcome(entry);
  }
}

// A backup command whose run ended with its process: the backup history says whether
// the backup was made. The first record of the command's type started after the take-up
// is its run.
std::optional<CommandOutcome> outcome_from_backup_history(const JournalEntry& entry) {
  const auto taken = base::parse_rfc3339(entry.taken_at);
  auto history = backup::load_backup_history();
  if (!taken || !history) return std::nullopt;
  const auto type = backup::parse_backup_type(
      firestore::opt_string_value(firestore::field(entry.params, "backup_type")).value_or("full"));
  if (!type) return std::nullopt;  // refused: it never ran
  // The history keeps whole seconds or less; a run started in the take-up's second counts.
  const auto from = std::chrono::floor<std::chrono::seconds>(*taken);
  for (const auto& record : history->records) {
    if (record.type != *type || record.created_at < from) continue;
    switch (record.status) {
      case backup::BackupStatus::Completed:
        return CommandOutcome{fmt::format("Backup completed: id={}, size={}MB (read from this server's backup history: "
                                          "the daemon stopped before it could report)",
                                          record.id, record.size_mb),
                              true};
      case backup::BackupStatus::Failed:
        return CommandOutcome{fmt::format("Backup failed: {}", record.error.value_or("no reason recorded")), false};
      case backup::BackupStatus::InProgress:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// What a command taken up here gets when its run is no longer alive and left no outcome.
CommandOutcome outcome_of_ended_run(const JournalEntry& entry) {
  if (entry.pid == 0) return {std::string(kTakeUpLost), false};
  if (entry.type == "trigger_backup") {
    if (auto found = outcome_from_backup_history(entry)) return *found;
  }
  return {std::string(kInterrupted), false};
}

// The journal's entries of this hospital that no live run holds: outcomes sent, and
// commands still "executing" under this server's take-up given the outcome of their end.
void settle_journal(firestore::FirestoreClient& client, const std::string& code) {
  for (auto entry : load_command_journal()) {
    if (entry.code != code) continue;
    if (entry.outcome) {
      settle(client, std::move(entry));
      continue;
    }
    if (run_alive(entry)) continue;
    auto found = firestore::find_command(client, code, entry.id);
    if (!found) {
      logger()->warn("Command listener: cannot look up {}: {}", base::escape_controls(entry.id),
                     base::escape_controls(found.error().to_string()));
      continue;  // looked at again at the next poll
    }
    const bool ours = *found &&
                      firestore::opt_string_value(firestore::field((*found)->fields, "status")) == "executing" &&
                      same_instant(firestore::opt_timestamp_value(firestore::field((*found)->fields, "executed_at")),
                                   entry.taken_at);
    if (!ours) {
      // The take-up never landed (the command is pending and is taken up afresh), or the
      // command was settled, taken by another poller or deleted meanwhile.
      forget(code, entry.id);
      continue;
    }
    const CommandOutcome ended = outcome_of_ended_run(entry);
    logger()->warn("Command listener: {} was taken up here but its run is no longer alive; marking it {} — {}",
                   base::escape_controls(entry.id), status_of(ended.success), base::escape_controls(ended.message));
    entry.outcome = JournalOutcome{ended.success, ended.message, firestore::now_text()};
    settle(client, std::move(entry));
  }
}

}  // namespace

std::vector<JournalEntry> CommandListener::unwritten() {
  auto entries = load_command_journal();
  std::erase_if(entries, [](const JournalEntry& e) { return !e.outcome; });
  return entries;
}

void CommandListener::poll(const daemon::JobContext& ctx) {
  auto config = config::load_config();
  if (!config) {
    logger()->warn("Command listener: failed to load config: {}", config.error().to_string());
    return;
  }
  const std::string code = config->hospital_code;
  if (code.empty()) return;
  auto client = firestore::connect_firestore(*config);
  if (!client) {
    logger()->warn("Command listener: Firestore unavailable: {}", client.error().to_string());
    return;
  }
  (void)run_pending(ctx, *config, *client);
}

std::uint32_t CommandListener::run_pending(const daemon::JobContext& ctx, const config::ZentrixConfig& config,
                                           firestore::FirestoreClient& client) {
  const std::string& code = config.hospital_code;
  std::uint32_t ran = 0;
  settle_journal(client, code);

  auto commands = firestore::fetch_pending_commands(client, code);
  if (!commands) {
    logger()->warn("Command listener: poll failed: {}", base::escape_controls(commands.error().to_string()));
    return ran;
  }
  for (const auto& command : *commands) {
    if (ctx.stop_requested()) return ran;
    const std::string id = command.id();
    // An id that no request may name cannot be taken up nor marked: said once, then left
    // alone, rather than tried at every poll.
    if (!firestore::valid_path_segment(id)) {
      if (unaddressable_.insert(id).second) {
        logger()->warn("Command listener: command {} has an id outside letters, digits, '_' and '-'; it is not run",
                       base::escape_controls(id));
      }
      continue;
    }
    // The rejections carry the same condition as the take-up: a command that another
    // poller took meanwhile keeps the state it gave it.
    const CommandAge age = command_age(command.fields, ctx.clock().wall_now());
    if (const auto refused = refusal_of(age)) {
      logger()->warn("Command listener: command {} {}, marking as failed", base::escape_controls(id), refused->said);
      (void)firestore::update_command_status_if_unchanged(client, code, command, "failed", std::nullopt,
                                                          refused->error);
      continue;
    }
    const auto type = firestore::opt_string_value(firestore::field(command.fields, "type"));
    if (!type) {
      (void)firestore::update_command_status_if_unchanged(client, code, command, "failed", std::nullopt, kMalformed);
      continue;
    }
    firestore::FieldMap params = firestore::FieldMap::object();
    if (const auto* value = firestore::field(command.fields, "params")) {
      auto fields = firestore::get_map_fields(*value);
      if (!fields) {
        logger()->warn("Command listener: command {} has params that are not a map, marking as failed",
                       base::escape_controls(id));
        (void)firestore::update_command_status_if_unchanged(client, code, command, "failed", std::nullopt,
                                                            kParamsNotAMap);
        continue;
      }
      params = fields->get();
    }

    // Recorded before the take-up is sent: whatever happens from here (a lost answer, a
    // crash mid-run), the entry leads back to the command.
    JournalEntry entry = entry_run_here(code, id, *type, params, time_text(std::chrono::system_clock::now()));
    bool held = false;
    if (auto noted = change_command_journal([&](std::vector<JournalEntry>& entries) {
          // A command the journal holds with an outcome still to send, or with a run still
          // going on, was taken up already (the cloud may list it twice in one answer):
          // its entry stays as it is, and the command is not taken up again.
          held = std::any_of(entries.begin(), entries.end(), [&](const JournalEntry& e) {
            return e.code == code && e.id == id && (e.outcome || run_alive(e));
          });
          if (held) return false;
          std::erase_if(entries, [&](const JournalEntry& e) { return e.code == code && e.id == id; });
          entries.push_back(entry);
          return true;
        });
        !noted) {
      const std::string why = fmt::format("cannot record it in {}: {}", command_journal_path().string(),
                                          noted.error().to_string());
      logger()->warn("Command listener: {} is not taken up: {}", base::escape_controls(id), why);
      // Said at once, rather than left pending until it expires: nothing ran.
      (void)firestore::update_command_status_if_unchanged(client, code, command, "failed", std::nullopt,
                                                          fmt::format("Command not run: {}", why));
      continue;
    }
    if (held) continue;
    auto taken = firestore::take_up_command(client, code, command, entry.taken_at);
    if (!taken) {
      logger()->warn("Command listener: failed to mark {} as executing: {}", base::escape_controls(id),
                     base::escape_controls(taken.error().to_string()));
      // The mark may have landed with its answer lost: the next poll looks at the command
      // and settles it if so. Nothing runs it here.
      note("the lost take-up", id, change_command_journal([&](std::vector<JournalEntry>& entries) {
             for (auto& e : entries) {
               if (e.code == code && e.id == id) e.pid = 0;
             }
             return true;
           }));
      continue;
    }
    if (!*taken) {  // another poller runs it
      forget(code, id);
      continue;
    }

    logger()->info("Command listener: executing {} (type={})", base::escape_controls(id), base::escape_controls(*type));
    const auto outcome = execute_cloud_command(config, *type, params);
    ++ran;
    entry.outcome = JournalOutcome{outcome.success, outcome.message, firestore::now_text()};
    keep_outcome(entry);
    settle(client, std::move(entry));
  }
  return ran;
}

void command_listener_loop(const daemon::JobContext& ctx) {
  logger()->info("Command listener started: polling every 10s");
  daemon::PeriodicTimer timer(ctx, kCommandPollPeriod);
  CommandListener listener;
  while (timer.tick()) listener.poll(ctx);
}

}  // namespace zentrix::cloud_commands
