// A native service's JARs on the services screen: its manifest, the staged build, the
// processes holding the active JAR, the deployment mode, the pulls and the update
// checks. Names are checked against the native services before any file is named after
// them; failures answer the error's display text.

#include <nlohmann/json.hpp>

#include "commands/native_jars.h"
#include "commands/setup_queries.h"
#include "commands/native_start.h"
#include "gui_commands/handlers.h"
#include "gui_commands/jar_progress.h"
#include "services/jar_manifest.h"
#include "updates/staged_update.h"
#include "updates/update_check.h"

namespace zentrix::gui_commands {

updates::ProgressEventSink jar_progress_events(const Call& call) {
  return [&call](const updates::JarUpdateProgress& p) {
    call.emit(updates::kJarUpdateProgressEvent, updates::jar_update_progress_to_json(p));
  };
}

void emit_final_progress(const Call& call, std::string_view service, std::string_view phase, std::string_view message) {
  commands::emit_update_progress(jar_progress_events(call), service, phase, message, 100.0);
}

Outcome get_jar_manifest(Call& call) {
  const auto service = call.text("serviceName");
  return encode_result(updates::service_jar_manifest(service), services::jar_manifest_to_json);
}

Outcome get_staged_update(Call& call) {
  const auto service = call.text("serviceName");
  const auto staged = updates::staged_update_of(service);
  return staged ? encode(services::staged_update_to_json(*staged)) : encode_null();
}

Outcome discard_service_update(Call& call) {
  const auto service = call.text("serviceName");
  return encode_status(updates::discard_service_update(service));
}

Outcome list_locking_processes(Call& call) {
  const auto service = call.text("serviceName");
  return encode_result(updates::locking_processes(service), [](const std::vector<file_lock::LockingProcess>& list) {
    auto rows = Json::array();
    for (const auto& p : list) rows.push_back(file_lock::locking_process_to_json(p));
    return rows;
  });
}

Outcome get_deployment_mode(Call&) {
  auto mode = commands::get_deployment_mode();
  if (!mode) return std::unexpected(mode.error());
  return encode_text(*mode);
}

Outcome pull_single_jar(Call& call) {
  const auto service = call.text("serviceName");
  return encode_result(updates::pull_latest_build(service, {}), updates::jar_pull_result_to_json);
}

Outcome pull_jars(Call& call) {
  const auto services = call.text_list("services");
  return encode(updates::pull_all_result_to_json(updates::pull_service_jars(services)));
}

// Null when everything arrived; the text naming what failed when the step went on without it.
Outcome setup_pull_jars(Call& call) {
  auto done = commands::setup_pull_jars(jar_progress_events(call));
  if (!done) return std::unexpected(done.error());
  return done->empty() ? encode_null() : encode_text(*done);
}

Outcome check_jar_updates(Call& call) {
  const auto services = call.text_list("services");
  return encode_result(updates::collect_jar_updates(services), [](const std::vector<updates::JarUpdateCheck>& rows) {
    auto out = Json::array();
    for (const auto& row : rows) out.push_back(updates::jar_update_check_to_json(row));
    return out;
  });
}

Outcome check_service_update(Call& call) {
  return encode_result(updates::check_service_build(call.text("serviceName")), updates::jar_update_check_to_json);
}

}  // namespace zentrix::gui_commands
