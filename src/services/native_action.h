#pragma once

// What happened to one native service when the native services were brought in line
// with the hospital's enabled modules; also the payload of the page's
// "native-service-progress" event.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zentrix::services {

struct NativeServiceAction {
  std::string service;
  std::string action;  // "started", "already-running", "failed", "removed", "ready", ...
  bool success = false;
  std::string message;
  friend bool operator==(const NativeServiceAction&, const NativeServiceAction&) = default;
};

inline constexpr std::string_view kNativeServiceProgressEvent = "native-service-progress";

// Keys in the order service, action, success, message.
[[nodiscard]] nlohmann::ordered_json native_service_action_to_json(const NativeServiceAction& action);

// Where actions go as they happen: the GUI's event channel when there is one.
using NativeServiceEventSink = std::function<void(const NativeServiceAction&)>;

}  // namespace zentrix::services
