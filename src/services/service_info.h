#pragma once

// How the program sees one managed service: the row that the GUI, the HTTP API, the
// command line, the watchdog and the cloud status report all read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zentrix::services {

enum class ServiceStatus { Running, Stopped, Starting, NotInstalled, Error };
enum class ServiceHealth { Healthy, Unhealthy, Starting };

// "running", "stopped", "starting", "notinstalled", "error": the JSON and cloud form.
[[nodiscard]] std::string_view status_text(ServiceStatus status);
// "Running", "Stopped", "Starting", "NotInstalled", "Error": what log lines print.
[[nodiscard]] std::string_view status_diagnostic_name(ServiceStatus status);
// "healthy", "unhealthy", "starting".
[[nodiscard]] std::string_view health_text(ServiceHealth health);

// A service restarted this many times within the window, each time coming up and going
// down again, is in a crash loop, whether the watchdog or the container engine (by the
// container's restart policy) restarted it.
inline constexpr std::size_t kCrashLoopRestarts = 3;
inline constexpr std::chrono::minutes kCrashLoopWindow{15};

// What the container engine says of a container's restarts by its restart policy.
struct EngineRestarts {
  std::string container_id;
  // Restarts by the policy since the container was last started otherwise.
  std::uint32_t count = 0;
  std::optional<std::chrono::system_clock::time_point> started_at;  // its last start
  int exit_code = 0;        // of its last exit, while it is not running
  bool restarting = false;  // the engine is about to start it again
  bool oom_killed = false;  // its last exit was a kill for lack of memory
  // Its restart policy allows a number of restarts ("on-failure:N"), all were made and it
  // is down: the engine no longer restarts it.
  bool gave_up = false;
  friend bool operator==(const EngineRestarts&, const EngineRestarts&) = default;
};
// The engine is restarting it now, or restarted it kCrashLoopRestarts times or more and
// last started it within the window.
[[nodiscard]] bool keeps_restarting(const EngineRestarts& restarts, std::chrono::system_clock::time_point now);

struct ServiceInfo;
// The row's process runs but its health says it is not well: down for the watchdog, the
// alert and the cloud record alike.
[[nodiscard]] bool runs_unhealthy(const ServiceInfo& row);

struct ServiceInfo {
  std::string name;
  std::string container_name;
  std::string image;
  ServiceStatus status = ServiceStatus::Stopped;
  std::optional<ServiceHealth> health;
  std::vector<std::string> ports;
  std::optional<std::string> uptime;
  std::optional<std::uint64_t> health_response_ms;
  std::optional<std::string> detail;
  bool infra = false;
  // Docker mode: the engine's restarts of the container (not part of the JSON form).
  std::optional<EngineRestarts> engine;
  // Docker mode: the compose file has the service, the engine no container of it (not part
  // of the JSON form).
  bool no_container = false;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// Every key always present, in declaration order; absent values are null.
[[nodiscard]] nlohmann::ordered_json service_info_to_json(const ServiceInfo& info);
[[nodiscard]] nlohmann::ordered_json services_to_json(const std::vector<ServiceInfo>& rows);

}  // namespace zentrix::services
