#pragma once

// The daemon's command listener: every 10 seconds it takes the hospital's pending cloud
// commands, oldest first, turns away the expired and malformed ones, runs the others one
// after another and writes each outcome back into its document.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/runtime.h"
#include "firestore/client.h"

namespace zentrix::cloud_commands {

inline constexpr std::chrono::seconds kCommandPollPeriod{10};

// The listener's memory between polls: outcomes whose write failed, sent again at each
// later poll until they land (a command that ran must not look as if it still runs), and
// the commands whose id cannot be addressed, said once and then left alone.
class CommandListener {
 public:
  // One poll: configuration, connection, unwritten outcomes, then the pending commands.
  void poll(const daemon::JobContext& ctx);

  // One pass over a connected hospital record: the unwritten outcomes first, then the
  // pending commands, oldest first. The daemon's poll and the page's "process pending
  // commands" both take this pass. Returns how many commands were run (whatever their
  // outcome); commands another poller took, rejected and unaddressable ones do not count.
  std::uint32_t run_pending(const daemon::JobContext& ctx, const config::ZentrixConfig& config,
                            firestore::FirestoreClient& client);

  struct Unwritten {
    std::string code;
    std::string id;
    bool success = false;
    std::string message;
  };
  [[nodiscard]] const std::vector<Unwritten>& unwritten() const { return unwritten_; }

 private:
  std::vector<Unwritten> unwritten_;
  std::set<std::string> unaddressable_;
};

// The scheduled job: polls every 10 s, the first poll one period after the start.
void command_listener_loop(const daemon::JobContext& ctx);

}  // namespace zentrix::cloud_commands
