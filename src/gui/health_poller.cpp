/*
 * Probes the local daemon in a loop on a background thread and hands each result to a callback as
 * a tray status.
 */
#include "gui/health_poller.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "config/store.h"
#include "os/thread_name.h"

namespace zentrix::gui {

TrayStatus tray_status_of(const daemon::DaemonProbe& probe) {
  if (const auto proven = daemon::proven_daemon(probe)) return tray_status_up(proven->version);
  return tray_status_down();
}

TrayStatus check_daemon_health() {
  // Read each time: the daemon's install may store another port or a key.
  const auto loaded = config::load_config();
  const auto probe = daemon::probe_local_daemon(loaded ? *loaded : config::default_config(), kHealthTimeout);
  if (const auto* other = std::get_if<daemon::ForeignListener>(&probe)) log::get("")->debug("{}", other->text);
  return tray_status_of(probe);
}

HealthPoller::HealthPoller(Apply apply, std::chrono::milliseconds period)
    : thread_([apply = std::move(apply), period](std::stop_token stop) {
        os::name_this_thread("tray-health");
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          apply(check_daemon_health(), stop);
          std::unique_lock lock(mutex);
          // The predicate stays false, so a spurious wakeup cannot shorten the pause; the period
          // or a stop ends it.
          wake.wait_for(lock, stop, period, [] { return false; });
        }
      }) {}

// The jthread requests stop and joins here, so `apply` must give up its wait when the token stops,
// or destroying this on the thread it waits for would deadlock.
HealthPoller::~HealthPoller() = default;

}  // namespace zentrix::gui
