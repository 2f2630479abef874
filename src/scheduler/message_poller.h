#pragma once

// The inbox watch: logs each unread message of the hospital's inbox once per daemon run.
// It only logs; reading, storing and acting on messages is the GUI's.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/runtime.h"
#include "error/app_error.h"
#include "messaging/inbox.h"

namespace zentrix::scheduler {

struct MessagePollerSources {
  std::function<Result<config::ZentrixConfig>()> load_config;
  std::function<Result<std::vector<messaging::HospitalMessage>>(std::uint32_t limit)> fetch_messages;
};
[[nodiscard]] MessagePollerSources live_message_poller_sources();

// One fetch's worth: the unread messages not seen before, in list order; every id of
// the list joins `seen`, read or not, so a message read and unread again stays quiet.
[[nodiscard]] std::vector<messaging::HospitalMessage> newly_unread(std::set<std::string>& seen,
                                                                   const std::vector<messaging::HospitalMessage>& list);

void message_poller_loop(const daemon::JobContext& ctx, const MessagePollerSources& sources = live_message_poller_sources());

}  // namespace zentrix::scheduler
