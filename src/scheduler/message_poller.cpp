/*
 * Polls the inbox once a minute and logs messages that are unread and new to this run of the loop.
 * Each tick loads the configuration, fetches a list and passes it through newly_unread, which
 * shares one set of seen ids across ticks. A failed load or fetch leaves that set untouched, so
 * nothing is missed on the next good tick.
 */
#include "scheduler/message_poller.h"

#include <algorithm>

#include "audit/audit_log.h"
#include "config/store.h"
#include "scheduler/logger.h"

namespace zentrix::scheduler {

MessagePollerSources live_message_poller_sources() {
  return {config::load_config, messaging::fetch_inbox_messages};
}

std::vector<messaging::HospitalMessage> newly_unread(std::set<std::string>& seen,
                                                     const std::vector<messaging::HospitalMessage>& list) {
  std::vector<messaging::HospitalMessage> fresh;
  for (const auto& m : list) {
    if (!m.read && !seen.contains(m.id)) fresh.push_back(m);
    // Inserting inside the loop also covers an id listed twice. With a already seen and the list
    // a, b, b, c, where only c is read, the result is one b, and the set ends as a, b, c.
    seen.insert(m.id);
  }
  return fresh;
}

void message_poller_loop(const daemon::JobContext& ctx, const MessagePollerSources& sources) {
  logger()->info("Message poller started: polling every 60s");
  std::set<std::string> seen_message_ids;
  daemon::PeriodicTimer timer(ctx, std::chrono::seconds(60));
  while (timer.tick()) {
    const auto config = sources.load_config();
    if (!config) {
      logger()->warn("Message poller: failed to load config: {}", config.error().to_string());
      continue;
    }
    // Without a hospital code the tick ends before any fetch.
    if (config->hospital_code.empty()) continue;
    const auto messages = sources.fetch_messages(50);
    if (!messages) {
      logger()->warn("Message poller: failed to fetch messages: {}", messages.error().to_string());
      continue;
    }
    // Ids and subjects come from the cloud: escaped, they cannot forge log lines.
    for (const auto& m : newly_unread(seen_message_ids, *messages)) {
      logger()->info("Message poller: new message [{}] {} — {}", audit::escape_audit_column(m.id),
                     messaging::message_type_debug(m.message_type), audit::escape_audit_column(m.subject));
    }
    // Counts every unread message of this fetch, including those logged on earlier ticks.
    const auto unread = std::ranges::count_if(*messages, [](const auto& m) { return !m.read; });
    logger()->debug("Message poller: {} messages total, {} unread", messages->size(), unread);
  }
}

}  // namespace zentrix::scheduler
