// The setup wizard's steps, the seeding of the databases and report templates, the
// report templates' finalise, check and apply, and the read-only views the wizard needs.
// Each route runs its operation once, to its end, and turns the outcome into the reply;
// a step that reports progress to the GUI is run without anyone to report to.
//
// Every typed reply but the seed report is sent with the keys of each object, nested
// ones included, in byte-wise order.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/routes.h"
#include "commands/environment_detection.h"
#include "commands/native_env_files.h"
#include "commands/native_jars.h"
#include "commands/native_start.h"
#include "commands/seed_steps.h"
#include "commands/setup_config.h"
#include "commands/setup_docker_steps.h"
#include "commands/setup_queries.h"
#include "commands/setup_steps.h"
#include "commands/setup_tls.h"
#include "infra/prerequisites.h"
#include "seed/seed.h"
#include "services/detection.h"
#include "services/native_action.h"
#include "templates/report_templates.h"

namespace zentrix::api {

namespace {

using base::Node;

// A reply of one of the setup subsystem's queries, which fail with their own text.
template <class T, class ToJson>
ApiResponse sorted_result(const std::expected<T, std::string>& result, ToJson&& to_json) {
  if (!result) return daemon::internal_error(result.error());
  return sorted_reply(nlohmann::json(to_json(*result)));
}

// The report templates' operations fail with the Display text of their error.
template <class T, class ToJson>
ApiResponse sorted_template_result(const Result<T>& result, ToJson&& to_json) {
  if (!result) return daemon::internal_error(result.error().to_string());
  return sorted_reply(nlohmann::json(to_json(*result)));
}

// The seed bodies: a key given decides, null counts as not given.
struct SeedRequest {
  std::optional<bool> db;
  std::optional<bool> templates;
};

struct SeedMasterDataRequest {
  std::optional<bool> radiology;
};

std::optional<bool> optional_flag(const Node& v) {
  if (v.is_null()) return std::nullopt;
  return v.boolean();
}

SeedRequest read_seed_request(const Node& n) {
  return base::read_record<SeedRequest>(
      n, "struct SeedRequest", {},
      {
          {"db", [](SeedRequest& r, const Node& v) { r.db = optional_flag(v); }},
          {"templates", [](SeedRequest& r, const Node& v) { r.templates = optional_flag(v); }},
      });
}

SeedMasterDataRequest read_seed_master_data_request(const Node& n) {
  return base::read_record<SeedMasterDataRequest>(
      n, "struct SeedMasterDataRequest", {},
      {{"radiology", [](SeedMasterDataRequest& r, const Node& v) { r.radiology = optional_flag(v); }}});
}

// The seed routes read their body leniently: whatever cannot be read as the request
// (no body, another content type, broken JSON, a wrong type, a key given twice) counts
// as no body at all, never as a refusal.
template <class T, class F>
T lenient_body(const ApiRequest& request, F&& read) {
  auto body = daemon::read_json_body<T>(request, std::forward<F>(read));
  return body ? std::move(*body) : T{};
}

}  // namespace

ApiResponse api_setup_prerequisites_check(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_check_prerequisites());
}

ApiResponse api_setup_databases(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_create_databases());
}

ApiResponse api_setup_compose(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_generate_config());
}

ApiResponse api_setup_images(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_pull_images());
}

ApiResponse api_setup_services_start(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_start_services());
}

ApiResponse api_setup_env_files(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_generate_env_files());
}

namespace {

// {"ok": true}, with "warning" naming what failed when the step went on without it.
ApiResponse warned_step_reply(const std::expected<std::string, std::string>& done) {
  if (!done) return daemon::json_ok_result(std::unexpected(done.error()));
  if (done->empty()) return daemon::json_ok_result({});
  return daemon::json_reply(base::Json{{"ok", true}, {"warning", *done}});
}

}  // namespace

ApiResponse api_setup_jars(const ApiRequest&, const DaemonApiState&) { return warned_step_reply(commands::setup_pull_jars()); }

ApiResponse api_setup_native_services_start(const ApiRequest&, const DaemonApiState&) {
  return sorted_result(commands::setup_start_native_services(), [](const auto& actions) {
    return list_json(actions, services::native_service_action_to_json);
  });
}

ApiResponse api_setup_init_auth(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_init_auth());
}

ApiResponse api_setup_seed_database(const ApiRequest&, const DaemonApiState&) {
  return warned_step_reply(commands::setup_seed_database());
}

ApiResponse api_setup_health_check(const ApiRequest&, const DaemonApiState&) {
  return warned_step_reply(commands::setup_health_check());
}

ApiResponse api_setup_backups(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_configure_backups());
}

ApiResponse api_setup_tls(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_ok_result(commands::setup_tls());
}

ApiResponse api_setup_reset(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_string_result(commands::setup_reset());
}

ApiResponse api_detect(const ApiRequest&, const DaemonApiState&) {
  return sorted_result(commands::detect_existing_setup(), services::detection_result_to_json);
}

ApiResponse api_prerequisites(const ApiRequest&, const DaemonApiState&) {
  return sorted_result(commands::check_prerequisites(), infra::prerequisites_to_json);
}

ApiResponse api_deployment_mode(const ApiRequest&, const DaemonApiState&) {
  return daemon::json_string_result(commands::get_deployment_mode());
}

ApiResponse api_modules(const ApiRequest&, const DaemonApiState&) {
  return sorted_result(commands::get_service_modules(), firestore::service_modules_to_json);
}

ApiResponse api_templates_finalise(const ApiRequest&, const DaemonApiState&) {
  return sorted_template_result(templates::finalise_templates(), templates::finalise_report_to_json);
}

ApiResponse api_templates_updates(const ApiRequest&, const DaemonApiState&) {
  return sorted_template_result(templates::check_template_updates(), templates::template_updates_to_json);
}

ApiResponse api_templates_apply(const ApiRequest&, const DaemonApiState&) {
  return sorted_template_result(templates::apply_template_updates(), templates::apply_report_to_json);
}

ApiResponse api_seed(const ApiRequest& request, const DaemonApiState&) {
  const auto body = lenient_body<SeedRequest>(request, read_seed_request);
  // A key given decides its own part; one left out is on only when the other is too.
  const bool db = body.db.value_or(!body.templates.has_value());
  const bool templates = body.templates.value_or(!body.db.has_value());
  return value_reply(seed::seed_data(db, templates), seed::seed_report_to_json);
}

ApiResponse api_seed_master_data(const ApiRequest& request, const DaemonApiState&) {
  const auto body = lenient_body<SeedMasterDataRequest>(request, read_seed_master_data_request);
  return value_reply(seed::seed_radiology_services(body.radiology.value_or(true)), seed::seed_report_to_json);
}

}  // namespace zentrix::api
