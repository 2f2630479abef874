// The hospital's cloud alerts and the remote shell.

#include <optional>
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "remote_shell/remote_shell.h"
#include "remote_shell/shell_audit.h"
#include "remote_shell/shell_policy.h"

namespace zentrix::api {

namespace {

using base::Node;

constexpr std::string_view kNoHospitalCode = "Hospital code not configured";

// Optional so that a missing key can be told from an empty text: {} is refused by
// read_exec_request, while {"command": ""} goes on to run_shell_command.
struct ExecRequest {
  std::optional<std::string> command;
};

ExecRequest read_exec_request(const Node& n) {
  auto request = base::read_record<ExecRequest>(
      n, "struct ExecRequest", {}, {{"command", [](ExecRequest& r, const Node& v) { r.command = v.text(); }}});
  // api_exec dereferences command without a check of its own, so a record lacking it has to be
  // refused here.
  if (!request.command) n.fail("missing field `command`");
  return request;
}

// The configuration and a client of the hospital's cloud record, or the reply that
// ends the request: 412 before any cloud request when no hospital code is set.
struct CloudRecord {
  config::ZentrixConfig config;
  firestore::FirestoreClient client;
};

// Both alert handlers start here and pass the error on unchanged, since it is already a complete
// reply. The order matters: the client is connected from the loaded configuration, and only after
// the hospital code is known to be set.
std::expected<CloudRecord, ApiResponse> open_cloud_record() {
  auto config = config::load_config();
  if (!config) return std::unexpected(daemon::app_error_reply(config.error()));
  if (config->hospital_code.empty()) return std::unexpected(daemon::text_reply(412, std::string(kNoHospitalCode)));
  auto client = firestore::connect_firestore(*config);
  if (!client) return std::unexpected(daemon::app_error_reply(client.error()));
  // Handing both over together lets the caller use the hospital code from the same load that the
  // client was connected with.
  return CloudRecord{std::move(*config), std::move(*client)};
}

}  // namespace

ApiResponse api_alerts(const ApiRequest&, const DaemonApiState&) {
  auto record = open_cloud_record();
  if (!record) return std::move(record.error());
  auto documents = firestore::list_alerts(record->client, record->config.hospital_code);
  if (!documents) return daemon::app_error_reply(documents.error());
  // Starts as an array, not as a default null value, so a hospital without alerts gets [].
  nlohmann::json alerts = nlohmann::json::array();
  for (const auto& document : *documents) {
    // Each inner pair begins with a string, so nlohmann::json builds an object from the list, not
    // a nested array.
    alerts.push_back({{"fields", nlohmann::json(document.fields)}, {"id", document.id()}});
  }
  return sorted_reply(alerts);
}

ApiResponse api_alerts_ack(const ApiRequest& request, const DaemonApiState&) {
  auto record = open_cloud_record();
  if (!record) return std::move(record.error());
  // The alert is looked up under the configured hospital code; the request supplies only the "id"
  // parameter.
  return ok_reply(firestore::mark_alert_acknowledged(record->client, record->config.hospital_code,
                                                     std::string(request.param("id"))));
}

ApiResponse api_exec(const ApiRequest& request, const DaemonApiState&) {
  auto body = daemon::read_json_body<ExecRequest>(request, read_exec_request);
  if (!body) return std::move(body.error());
  // The database admin tool may reach the configured server only; without a readable
  // configuration it reaches none.
  auto config = config::load_config();
  // Unlike in the alert handlers, a failed load does not end the request: the error is dropped and
  // the command still goes to run_shell_command with a default target.
  const auto database = config ? remote_shell::database_target(*config) : remote_shell::DatabaseTarget{};
  return value_reply(remote_shell::run_shell_command(*body->command, {}, database), remote_shell::shell_result_to_json);
}

ApiResponse api_exec_history(const ApiRequest&, const DaemonApiState&) {
  auto entries = remote_shell::read_shell_audit_entries();
  if (!entries) return daemon::app_error_reply(entries.error());
  // Entries keep the order in which they were read, and an empty log gives [].
  return daemon::json_reply(list_json(*entries, remote_shell::shell_audit_entry_to_json));
}

ApiResponse api_exec_allowed(const ApiRequest&, const DaemonApiState&) {
  // Needs neither the configuration nor the request, so there is no failure reply here.
  return daemon::json_reply(base::Json(remote_shell::allowed_shell_command_prefixes()));
}

}  // namespace zentrix::api
