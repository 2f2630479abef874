#include "cloud_commands/listener.h"

#include <fmt/format.h>

#include "base/text.h"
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
constexpr const char* kMalformed = "Malformed command: missing 'type' field";

const char* status_of(bool success) { return success ? "completed" : "failed"; }

// The final write of a command's outcome. True when it landed or can never land; false
// when it should be sent again at the next poll (with `outcome` as it then stands).
bool write_outcome(firestore::FirestoreClient& client, CommandListener::Unwritten& outcome) {
  auto written = outcome.success ? firestore::update_command_status(client, outcome.code, outcome.id, "completed",
                                                                    outcome.message, std::nullopt)
                                 : firestore::update_command_status(client, outcome.code, outcome.id, "failed",
                                                                    std::nullopt, outcome.message);
  if (written) {
    logger()->info("Command listener: {} {} — {}", outcome.id, status_of(outcome.success), base::escape_controls(outcome.message));
    return true;
  }
  logger()->warn("Command listener: failed to write result for {}: {}", outcome.id,
                 base::escape_controls(written.error().to_string()));
  if (!firestore::is_refused_write(written.error())) return false;
  // The outcome itself was refused (a text larger than a document holds, say). Left so,
  // the command would show "executing" for good: a short failure takes its place, and
  // is sent again like any outcome until it lands or is refused in turn.
  constexpr std::string_view kStandInEnd = "could not be stored in the command's record";
  if (!outcome.success && outcome.message.ends_with(kStandInEnd)) {
    logger()->warn("Command listener: the result for {} was refused; it is not sent again", outcome.id);
    return true;
  }
  logger()->warn("Command listener: the result for {} was refused; the command is marked failed instead", outcome.id);
  std::string short_failure =
      fmt::format("The command {} but its {} ({} bytes) {}", outcome.success ? "completed" : "failed",
                  outcome.success ? "result" : "error", outcome.message.size(), kStandInEnd);
  outcome.success = false;
  outcome.message = std::move(short_failure);
  return write_outcome(client, outcome);
}

}  // namespace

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
  std::erase_if(unwritten_, [&](Unwritten& outcome) { return write_outcome(client, outcome); });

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
    if (age == CommandAge::Expired) {
      logger()->warn("Command listener: command {} expired, marking as failed", base::escape_controls(id));
      (void)firestore::update_command_status_if_unchanged(client, code, command, "failed", std::nullopt, kExpired);
      continue;
    }
    if (age == CommandAge::AheadOfClock) {
      logger()->warn("Command listener: command {} is dated ahead of this server's clock, marking as failed",
                     base::escape_controls(id));
      (void)firestore::update_command_status_if_unchanged(client, code, command, "failed", std::nullopt,
                                                          kAheadOfClock);
      continue;
    }
    const auto type = firestore::opt_string_value(firestore::field(command.fields, "type"));
    if (!type) {
      (void)firestore::update_command_status_if_unchanged(client, code, command, "failed", std::nullopt, kMalformed);
      continue;
    }
    firestore::FieldMap params = firestore::FieldMap::object();
    if (const auto* value = firestore::field(command.fields, "params")) {
      if (auto fields = firestore::get_map_fields(*value)) params = fields->get();
    }

    auto taken = firestore::take_up_command(client, code, command);
    if (!taken) {
      logger()->warn("Command listener: failed to mark {} as executing: {}", base::escape_controls(id),
                     base::escape_controls(taken.error().to_string()));
      continue;
    }
    if (!*taken) continue;  // another poller runs it

    logger()->info("Command listener: executing {} (type={})", base::escape_controls(id), base::escape_controls(*type));
    const auto outcome = execute_cloud_command(config, *type, params);
    ++ran;
    Unwritten pending{code, id, outcome.success, outcome.message};
    if (!write_outcome(client, pending)) unwritten_.push_back(std::move(pending));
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
