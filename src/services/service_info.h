#pragma once

// How the program sees one managed service: the row that the GUI, the HTTP API, the
// command line, the watchdog and the cloud status report all read.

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

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// Every key always present, in declaration order; absent values are null.
[[nodiscard]] nlohmann::ordered_json service_info_to_json(const ServiceInfo& info);
[[nodiscard]] nlohmann::ordered_json services_to_json(const std::vector<ServiceInfo>& rows);

}  // namespace zentrix::services
