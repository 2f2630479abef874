#pragma once

// The watchdog's side of the hospital record: alert documents it raises and resolves,
// the heartbeat and the summary of open problems. A cloud client is made for each action
// and every failure is only logged: the watchdog never stops over the cloud.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace zentrix::watchdog {

struct WatchdogAlertState {
  // Absent when the push failed; the problem still counts as raised.
  std::optional<std::string> alert_id;
  std::string severity;  // "critical" or "warning"
  std::string category;
  friend bool operator==(const WatchdogAlertState&, const WatchdogAlertState&) = default;
};

struct AlertSummary {
  std::uint64_t critical = 0;
  std::uint64_t warning = 0;
  std::vector<std::string> categories;  // sorted, no duplicates
  friend bool operator==(const AlertSummary&, const AlertSummary&) = default;
};

struct WatchdogAlert {
  std::string hospital_code;
  std::string severity;
  std::string category;
  std::string title;
  std::string message;
};

struct AlertResolution {
  WatchdogAlertState state;
  std::string hospital_code;
  std::optional<std::string> notice_category;
  std::string notice_title;
  std::string notice_message;
};

// The new alert's id, or nothing when it could not be created.
[[nodiscard]] std::optional<std::string> push_watchdog_alert(const config::ZentrixConfig& config,
                                                             const WatchdogAlert& alert);
// Marks the alert resolved (when it has an id), then pushes the notice (when there is one).
void resolve_watchdog_alert(const config::ZentrixConfig& config, const AlertResolution& resolution);
// zentrix.last_seen and zentrix.online only.
void write_heartbeat(const config::ZentrixConfig& config);
// True when the summary reached the record.
[[nodiscard]] bool write_alert_summary(const config::ZentrixConfig& config, const AlertSummary& summary);

}  // namespace zentrix::watchdog
