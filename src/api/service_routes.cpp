// The service list and its controls, the system view, the JVM memory plan and the
// network checks.

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "api/reply.h"
#include "api/routes.h"
#include "base/utf8.h"
#include "config/store.h"
#include "network/network_check.h"
#include "process_explorer/process_explorer.h"
#include "services/control.h"
#include "services/listing.h"
#include "services/memory_plan.h"
#include "telemetry/telemetry.h"

namespace zentrix::api {

namespace {

using ServiceControl = Status (*)(const config::ZentrixConfig&, std::string_view);

ApiResponse control_service(const ApiRequest& request, ServiceControl control) {
  auto config = config::load_config();
  if (!config) return daemon::app_error_reply(config.error());
  return ok_reply(control(*config, request.param("name")));
}

// The measured memory of each planned service: that of the first process carrying its
// label.
void fill_measured_rss(services::MemoryPlan& plan, const std::vector<process_explorer::ProcessInfo>& processes) {
  for (auto& service : plan.services) {
    service.measured_rss_mb.reset();
    for (const auto& process : processes) {
      if (process.label == service.service) {
        service.measured_rss_mb = process.mem_mb;
        break;
      }
    }
  }
}

// Settings are kept for the services the memory plan sizes, and for no other name: a
// name is stored as a table of zentrix.toml, so made-up names would grow the file without
// end and be read by every later load.
std::optional<std::string> unknown_service(const config::PerformanceConfig& performance) {
  for (const auto& [name, memory] : performance.services) {
    if (services::service_tier(name)) continue;
    std::string expected;
    for (const auto planned : services::planned_services()) {
      expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", planned);
    }
    constexpr std::size_t kShown = 64;
    const std::string shown = name.size() > kShown ? name.substr(0, kShown) + "…" : name;
    return fmt::format("unknown service `{}` in `services`, expected one of {}", base::to_valid_utf8(shown), expected);
  }
  return std::nullopt;
}

}  // namespace

ApiResponse api_services(const ApiRequest&, const DaemonApiState&) {
  return value_reply(services::list_services(), services::services_to_json);
}

ApiResponse api_services_start(const ApiRequest& request, const DaemonApiState&) {
  return control_service(request, services::start_managed_service);
}

ApiResponse api_services_stop(const ApiRequest& request, const DaemonApiState&) {
  return control_service(request, services::stop_managed_service);
}

ApiResponse api_services_restart(const ApiRequest& request, const DaemonApiState&) {
  return control_service(request, services::restart_managed_service);
}

// The first CPU reading now and the service list within the sampling window; the rest
// of the window the server waits out on a timer rather than on a thread.
ApiResponse api_system(const ApiRequest&, const DaemonApiState&) {
  const auto started = std::chrono::steady_clock::now();
  auto first = telemetry::start_telemetry_snapshot();
  auto rows = services::list_services();
  ApiResponse pending;
  pending.wait = std::max(std::chrono::milliseconds(0),
                          telemetry::kCpuSampleWindow - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - started));
  pending.then = [first, rows = std::move(rows)] {
    return daemon::json_reply(telemetry::telemetry_snapshot_to_json(
        telemetry::finish_telemetry_snapshot(first, [&rows] { return rows; })));
  };
  return pending;
}

ApiResponse api_get_performance(const ApiRequest&, const DaemonApiState&) {
  auto config = config::load_config();
  if (!config) return daemon::app_error_reply(config.error());
  services::MemoryPlan plan = services::plan_memory(*config);
  fill_measured_rss(plan, process_explorer::list_processes());
  return daemon::json_reply(services::memory_plan_to_json(plan));
}

// The settings are replaced whole, checked before anything is written, and stored in
// one read-change-write under the file's lock so that a concurrent writer of another
// setting keeps its change.
ApiResponse api_put_performance(const ApiRequest& request, const DaemonApiState&) {
  if (auto doc = daemon::json_body_doc(request); !doc) return std::move(doc.error());
  auto performance = config::performance_from_json_text(request.body);
  if (!performance) {
    return daemon::text_reply(422, std::string(daemon::kJsonDataRejection) + performance.error());
  }
  if (auto unknown = unknown_service(*performance)) {
    return daemon::text_reply(422, std::string(daemon::kJsonDataRejection) + *unknown);
  }
  if (auto refused = config::validate_performance(*performance); !refused) {
    return daemon::text_reply(422, std::string(daemon::kJsonDataRejection) + user_message(refused.error()));
  }
  std::optional<config::ZentrixConfig> stored;
  auto written = config::update_config([&](config::ZentrixConfig& config) -> Status {
    config.performance = *performance;
    stored = config;
    return {};
  });
  if (!written) return daemon::app_error_reply(written.error());
  return daemon::json_reply(services::memory_plan_to_json(services::plan_memory(*stored)));
}

ApiResponse api_network(const ApiRequest&, const DaemonApiState&) {
  return value_reply(network::check_connectivity(), network::network_status_to_json);
}

ApiResponse api_network_speedtest(const ApiRequest&, const DaemonApiState&) {
  return value_reply(network::measure_internet_speed(), network::speed_test_result_to_json);
}

}  // namespace zentrix::api
