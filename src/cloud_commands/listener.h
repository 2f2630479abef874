#pragma once

// The daemon's command listener: every 10 seconds it takes the hospital's pending cloud
// commands, oldest first, turns away the expired and malformed ones, runs the others one
// after another and writes each outcome back into its document.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_commands/command_journal.h"
#include "config/config.h"
#include "daemon/runtime.h"
#include "firestore/client.h"

namespace zentrix::cloud_commands {

inline constexpr std::chrono::seconds kCommandPollPeriod{10};

// Runs the pending commands. Whatever it has taken up is kept in the command journal
// (command_journal.h) until its outcome is in the cloud, so that outcomes whose write
// failed are sent again at each later poll, also after a restart, and a command whose
// run ended with its process is settled rather than left "executing". It remembers in
// memory only the commands whose id cannot be addressed, said once and then left alone.
class CommandListener {
 public:
  // One poll: configuration, connection, then run_pending.
  void poll(const daemon::JobContext& ctx);

  // One pass over a connected hospital record: the journal first (unwritten outcomes,
  // runs that ended with their process), then the pending commands, oldest first. The
  // daemon's poll and the page's "process pending commands" both take this pass. Returns
  // how many commands were run (whatever their outcome); commands another poller took,
  // rejected and unaddressable ones do not count.
  std::uint32_t run_pending(const daemon::JobContext& ctx, const config::ZentrixConfig& config,
                            firestore::FirestoreClient& client);

  // The journal's entries whose outcome is known but not yet in the cloud.
  [[nodiscard]] static std::vector<JournalEntry> unwritten();

 private:
  std::set<std::string> unaddressable_;
};

// The text a command taken up by this server gets when its run ended with the process
// that ran it, and when the answer to taking it up was lost so it never ran.
inline constexpr std::string_view kInterrupted = "interrupted: the daemon stopped while it ran";
inline constexpr std::string_view kTakeUpLost =
    "interrupted: the answer to taking it up was lost, so it was not run; send it again";

// The scheduled job: polls every 10 s, the first poll one period after the start.
void command_listener_loop(const daemon::JobContext& ctx);

}  // namespace zentrix::cloud_commands
