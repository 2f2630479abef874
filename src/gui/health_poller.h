#pragma once

// The tray's watch on the local daemon: every 8 seconds (3 seconds at most each) the
// listener on the configured daemon port is asked to prove it is this installation's
// daemon (daemon/proof.h), shown as up with the daemon's version or as down. Another
// program answering on the port is not the daemon: down.

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "daemon/proof.h"
#include "gui/tray_icon.h"

namespace zentrix::gui {

inline constexpr std::chrono::seconds kHealthTimeout{3};
inline constexpr std::chrono::seconds kHealthPeriod{8};

// The status a look at the daemon's port stands for: up with the proven daemon's version,
// else down.
[[nodiscard]] TrayStatus tray_status_of(const daemon::DaemonProbe& probe);

// One check of the daemon, on the port and with the key the configuration has now.
[[nodiscard]] TrayStatus check_daemon_health();

// Runs the checks on a thread of its own until destroyed. `apply` shows a status and
// returns once it is shown (it waits for the window's thread); the next check starts
// `period` after that.
class HealthPoller {
 public:
  using Apply = std::function<void(const TrayStatus&, std::stop_token)>;
  explicit HealthPoller(Apply apply, std::chrono::milliseconds period = kHealthPeriod);
  ~HealthPoller();
  HealthPoller(const HealthPoller&) = delete;
  HealthPoller& operator=(const HealthPoller&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace zentrix::gui
