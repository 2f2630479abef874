// The service list and its controls, the system view, the JVM memory plan and the
// network checks.

#include <algorithm>
#include <chrono>

#include "api/reply.h"
#include "api/routes.h"
#include "base/record_reader.h"
#include "config/store.h"
#include "network/network_check.h"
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

struct InfraRequest {
  std::optional<std::string> name;
  std::optional<std::string> action;
};

InfraRequest read_infra_request(const base::Node& n) {
  auto request = base::read_record<InfraRequest>(
      n, "struct InfraRequest", {},
      {{"name", [](InfraRequest& r, const base::Node& v) { r.name = v.text(); }},
       {"action", [](InfraRequest& r, const base::Node& v) { r.action = v.text(); }}});
  if (!request.name) n.fail("missing field `name`");
  if (!request.action) n.fail("missing field `action`");
  return request;
}

}  // namespace

ApiResponse api_infra_control(const ApiRequest& request, const DaemonApiState&) {
  auto body = daemon::read_json_body<InfraRequest>(request, read_infra_request);
  if (!body) return std::move(body.error());
  return daemon::json_string_result(services::request_infra_action(*body->name, *body->action));
}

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
  return value_reply(services::measured_memory_plan(), services::memory_plan_to_json);
}

// A refused JVM flag or an unknown service is the request's fault (422), told before the
// save is tried, and so is a value the settings check refuses at the save; a stored file
// that no longer reads is the server's.
ApiResponse api_put_performance(const ApiRequest& request, const DaemonApiState&) {
  if (auto doc = daemon::json_body_doc(request); !doc) return std::move(doc.error());
  auto performance = config::performance_from_json_text(request.body);
  if (!performance) {
    return daemon::text_reply(422, std::string(daemon::kJsonDataRejection) + performance.error());
  }
  if (auto unknown = services::unknown_performance_service(*performance)) {
    return refused_body_reply(AppError::validation(*unknown));
  }
  if (auto refused = config::validate_performance(*performance); !refused) return refused_body_reply(refused.error());
  return saved_value_reply(services::save_performance_config(*performance), services::memory_plan_to_json);
}

ApiResponse api_network(const ApiRequest&, const DaemonApiState&) {
  return value_reply(network::check_connectivity(), network::network_status_to_json);
}

ApiResponse api_network_speedtest(const ApiRequest&, const DaemonApiState&) {
  return value_reply(network::measure_internet_speed(), network::speed_test_result_to_json);
}

}  // namespace zentrix::api
