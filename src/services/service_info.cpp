/*
 * Turns service rows into the JSON and the fixed words that describe them, and judges two
 * conditions that take more than one field. services_to_json converts the rows in their given
 * order through service_info_to_json, which takes its words from status_text and health_text. The
 * keys come out in the order they are assigned, as ordered_json keeps it.
 */
#include "services/service_info.h"
#include "base/json_write.h"

#include <nlohmann/json.hpp>

namespace zentrix::services {

// The switch has no default, so compilers that warn about unhandled enumerators point out a new
// one; the last return serves values outside the enumeration.
std::string_view status_text(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::Running: return "running";
    case ServiceStatus::Stopped: return "stopped";
    case ServiceStatus::Starting: return "starting";
    case ServiceStatus::NotInstalled: return "notinstalled";
    case ServiceStatus::Error: return "error";
  }
  return "error";
}

std::string_view status_diagnostic_name(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::Running: return "Running";
    case ServiceStatus::Stopped: return "Stopped";
    case ServiceStatus::Starting: return "Starting";
    case ServiceStatus::NotInstalled: return "NotInstalled";
    case ServiceStatus::Error: return "Error";
  }
  return "Error";
}

// An empty health compares unequal to Unhealthy, so a running service without a health reading is
// not counted.
bool runs_unhealthy(const ServiceInfo& row) {
  return row.status == ServiceStatus::Running && row.health == ServiceHealth::Unhealthy;
}

std::string_view health_text(ServiceHealth health) {
  switch (health) {
    case ServiceHealth::Healthy: return "healthy";
    case ServiceHealth::Unhealthy: return "unhealthy";
    case ServiceHealth::Starting: return "starting";
  }
  return "starting";
}

bool keeps_restarting(const EngineRestarts& restarts, std::chrono::system_clock::time_point now) {
  if (restarts.restarting) return true;
  // A count equal to kCrashLoopRestarts is enough, but a start exactly kCrashLoopWindow ago is too
  // old. Without a known start time the count alone decides nothing.
  return restarts.count >= kCrashLoopRestarts && restarts.started_at && now - *restarts.started_at < kCrashLoopWindow;
}

nlohmann::ordered_json service_info_to_json(const ServiceInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = info.name;
  j["container_name"] = info.container_name;
  j["image"] = info.image;
  j["status"] = status_text(info.status);
  j["health"] = base::optional_json(info.health, [](ServiceHealth h) { return std::string(health_text(h)); });
  j["ports"] = info.ports;
  j["uptime"] = base::optional_json(info.uptime, [](const std::string& s) { return s; });
  j["health_response_ms"] = base::optional_json(info.health_response_ms, [](std::uint64_t v) { return v; });
  j["detail"] = base::optional_json(info.detail, [](const std::string& s) { return s; });
  j["infra"] = info.infra;
  return j;
}

nlohmann::ordered_json services_to_json(const std::vector<ServiceInfo>& rows) {
  // Made an array at once, so that no rows give [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) out.push_back(service_info_to_json(row));
  return out;
}

}  // namespace zentrix::services
