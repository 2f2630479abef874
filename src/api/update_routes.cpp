// Update checks, Docker image updates and their rollback, and the native services' JARs.

#include <optional>
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/routes.h"
#include "services/native_table.h"
#include "updates/docker_update.h"
#include "updates/jar_pull.h"
#include "updates/native_update.h"
#include "updates/staged_update.h"
#include "updates/update_check.h"
#include "updates/update_history.h"

namespace zentrix::api {

namespace {

using base::Node;

// Answers the HTTP requests on updates by handing them to the updates module and turning what
// comes back into replies. A route that names a service first runs one of the unknown_* checks,
// which gives a finished 404 or nothing; then it reads the JSON body if it takes one, calls the
// operation and passes the result to a reply helper with a JSON converter. The handlers keep no
// state of their own and leave the daemon state untouched, so what lasts between calls lives
// behind the updates functions.
struct UpdateRequest {
  // Optional only while reading, so that an absent tag can be told from a given one.
  std::optional<std::string> tag;
};

struct PullJarsRequest {
  // Absent and null both mean every JAR service; an empty list is a list and names none.
  std::optional<std::vector<std::string>> services;
};

UpdateRequest read_update_request(const Node& n) {
  // The empty braces and the one-entry table leave a single known field, whose setter runs when
  // the field is present.
  auto request = base::read_record<UpdateRequest>(
      n, "struct UpdateRequest", {}, {{"tag", [](UpdateRequest& r, const Node& v) { r.tag = v.text(); }}});
  // The record reader leaves an absent field unset, so the required tag is checked here.
  // api_updates dereferences the tag without a test of its own and relies on this line.
  if (!request.tag) n.fail("missing field `tag`");
  return request;
}

struct RollbackRequest {
  std::optional<std::string> file;
};

// An absent file is no error here, unlike the tag of an update: api_jars_rollback takes it as a
// wish for the previous build.
RollbackRequest read_rollback_request(const Node& n) {
  return base::read_record<RollbackRequest>(
      n, "struct RollbackRequest", {}, {{"file", [](RollbackRequest& r, const Node& v) { r.file = v.text(); }}});
}

PullJarsRequest read_pull_jars_request(const Node& n) {
  return base::read_record<PullJarsRequest>(n, "struct PullJarsRequest", {},
                                            {{"services", [](PullJarsRequest& r, const Node& v) {
                                                // An explicit null is handled before the value is
                                                // read as a list, so {"services": null} gives the
                                                // same request as {}.
                                                if (v.is_null()) {
                                                  r.services.reset();
                                                } else {
                                                  r.services = v.text_list();
                                                }
                                              }}});
}

// A service the route does not know is a resource that is not there (404), said in the
// operation's own words; the operation is not tried.
std::optional<ApiResponse> unknown_docker_service(std::string_view service) {
  // Only whether a key was found matters here; the operation is later given the service name, not
  // the key.
  if (updates::compose_service_key(service)) return std::nullopt;
  return daemon::text_reply(404, updates::unknown_docker_service_error(service).message);
}

// The name check brings its own error, whose message becomes the 404 text. The routes for staged
// builds, manifests and holders use unknown_module_service instead.
std::optional<ApiResponse> unknown_jar_service(std::string_view service) {
  auto named = updates::check_native_service_name(service);
  if (named) return std::nullopt;
  return daemon::text_reply(404, named.error().message);
}

// Staged builds, manifests and the processes holding a build exist only for the JAR
// services: a web bundle has none.
std::optional<ApiResponse> unknown_module_service(std::string_view service) {
  if (updates::is_module_service(service)) return std::nullopt;
  return daemon::text_reply(404, updates::unknown_service_error(service).message);
}

// Copies the names of the services table into strings of its own; it stands in for a list wherever
// the caller named no services.
std::vector<std::string> all_jar_services() {
  const auto names = services::jar_service_names();
  return {names.begin(), names.end()};
}

}  // namespace

ApiResponse api_updates_check(const ApiRequest&, const DaemonApiState&) {
  auto rows = updates::collect_service_updates();
  // The check succeeds or fails as a whole: on an error the reply carries no rows.
  if (!rows) return daemon::app_error_reply(rows.error());
  return daemon::json_reply(list_json(*rows, updates::service_update_info_to_json));
}

ApiResponse api_updates(const ApiRequest& request, const DaemonApiState&) {
  const std::string service(request.param("service"));
  // The service is checked before the body is read, so an unknown name gets its 404 even when the
  // body is malformed as well.
  if (auto unknown = unknown_docker_service(service)) return std::move(*unknown);
  auto body = daemon::read_json_body<UpdateRequest>(request, read_update_request);
  if (!body) return std::move(body.error());
  return value_reply(updates::update_docker_service_image(service, *body->tag),
                     updates::docker_update_result_to_json);
}

// The recorded image updates and rollbacks, oldest first.
ApiResponse api_updates_history(const ApiRequest&, const DaemonApiState&) {
  auto records = updates::get_update_history();
  if (!records) return daemon::app_error_reply(records.error());
  return daemon::json_reply(list_json(*records, updates::update_record_to_json));
}

// Reads no body: the operation gets only the service name, so the choice of the image to return to
// is made there and not by the client.
ApiResponse api_rollback(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_docker_service(request.param("service"))) return std::move(*unknown);
  return value_reply(updates::rollback_docker_service_image(request.param("service")),
                     updates::docker_update_result_to_json);
}

// The pull has no error branch of its own, so once the body is read the reply is the JSON of the
// result, and a caller has to look in there for how the pull went.
ApiResponse api_jars_pull(const ApiRequest& request, const DaemonApiState&) {
  auto body = daemon::read_json_body<PullJarsRequest>(request, read_pull_jars_request);
  if (!body) return std::move(body.error());
  // With {} or {"services": null} this is every JAR service, with {"services": []} it is an empty
  // list, and otherwise exactly the names given, in their order.
  const auto names = body->services ? *body->services : all_jar_services();
  return daemon::json_reply(updates::pull_all_result_to_json(updates::pull_service_jars(names)));
}

ApiResponse api_jars_updates(const ApiRequest&, const DaemonApiState&) {
  // Asks about all JAR services at once; api_jars_check is the route for a single one.
  auto rows = updates::collect_jar_updates(all_jar_services());
  if (!rows) return daemon::app_error_reply(rows.error());
  return daemon::json_reply(list_json(*rows, updates::jar_update_check_to_json));
}

ApiResponse api_jars_update(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_jar_service(request.param("service"))) return std::move(*unknown);
  return value_reply(updates::update_native_service(request.param("service")), updates::jar_pull_result_to_json);
}

// The build downloaded earlier, started whether or not the service ran.
ApiResponse api_jars_apply(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_module_service(request.param("service"))) return std::move(*unknown);
  return value_reply(updates::apply_service_update(request.param("service")), updates::jar_pull_result_to_json);
}

// Ends whatever still holds the active JAR, then stops and starts the service.
ApiResponse api_jars_force_restart(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_jar_service(request.param("service"))) return std::move(*unknown);
  return daemon::json_ok_result(updates::force_free_and_restart(request.param("service")));
}

// Whether a newer build of one service is released, or why that could not be told.
ApiResponse api_jars_check(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_jar_service(request.param("service"))) return std::move(*unknown);
  return value_reply(updates::check_service_build(request.param("service")), updates::jar_update_check_to_json);
}

ApiResponse api_jars_manifest(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_module_service(request.param("service"))) return std::move(*unknown);
  return value_reply(updates::service_jar_manifest(request.param("service")), services::jar_manifest_to_json);
}

// The processes other than the daemon holding the service's active JAR.
ApiResponse api_jars_holders(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_module_service(request.param("service"))) return std::move(*unknown);
  // The result is a list while the converter works on one process, so the lambda wraps it in
  // list_json to fit value_reply.
  return value_reply(updates::locking_processes(request.param("service")),
                     [](const std::vector<file_lock::LockingProcess>& list) {
                       return list_json(list, file_lock::locking_process_to_json);
                     });
}

// The newest build downloaded beside the running one, to be applied later.
ApiResponse api_jars_download(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_module_service(request.param("service"))) return std::move(*unknown);
  return value_reply(updates::download_service_update(request.param("service")), services::staged_update_to_json);
}

ApiResponse api_jars_discard(const ApiRequest& request, const DaemonApiState&) {
  if (auto unknown = unknown_module_service(request.param("service"))) return std::move(*unknown);
  // Success has no value to show, hence ok_reply rather than value_reply with a converter.
  return ok_reply(updates::discard_service_update(request.param("service")));
}

// Without a body, to the previous build; with {"file": "<jar>"}, to that build of the history.
ApiResponse api_jars_rollback(const ApiRequest& request, const DaemonApiState&) {
  const std::string service(request.param("service"));
  if (auto unknown = unknown_jar_service(service)) return std::move(*unknown);
  // Tested before the JSON reader because empty text is not a JSON document, and a rollback
  // without a body is a valid request.
  if (request.body.empty()) return ok_reply(updates::rollback_native_service(service));
  auto body = daemon::read_json_body<RollbackRequest>(request, read_rollback_request);
  // A body that cannot be read ends the request here; falling through to the previous build would
  // roll back to something the caller did not ask for.
  if (!body) return std::move(body.error());
  // A body of {} names no build and so acts like no body at all.
  if (!body->file) return ok_reply(updates::rollback_native_service(service));
  return ok_reply(updates::rollback_native_service_to(service, *body->file));
}

}  // namespace zentrix::api
