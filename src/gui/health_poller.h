#pragma once

// The tray's watch on the local daemon: GET http://127.0.0.1:{port}/api/health every
// 8 seconds (3 seconds at most each), shown as up with the daemon's version or as down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "error/app_error.h"
#include "gui/tray_icon.h"

namespace zentrix::gui {

inline constexpr std::chrono::seconds kHealthTimeout{3};
inline constexpr std::chrono::seconds kHealthPeriod{8};

// The status an answer of the health route stands for: a failed exchange or a status
// outside 2xx is down; otherwise up with the body's "version" when it is a string, else "?".
[[nodiscard]] TrayStatus health_status_of(bool exchanged, long status, std::string_view body);

// One check of the daemon on `port`.
[[nodiscard]] TrayStatus check_daemon_health(std::uint16_t port);

// The daemon port the tray watches: the configuration's, else 9090.
[[nodiscard]] std::uint16_t tray_daemon_port();

// Runs the checks on a thread of its own until destroyed. `apply` shows a status and
// returns once it is shown (it waits for the window's thread); the next check starts
// `period` after that.
class HealthPoller {
 public:
  using Apply = std::function<void(const TrayStatus&, std::stop_token)>;
  HealthPoller(std::uint16_t port, Apply apply, std::chrono::milliseconds period = kHealthPeriod);
  ~HealthPoller();
  HealthPoller(const HealthPoller&) = delete;
  HealthPoller& operator=(const HealthPoller&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace zentrix::gui
