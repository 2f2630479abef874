// The updates screens' reads of the release bucket and the update history: a module
// service's released versions, one version's JAR saved to the downloads folder, whether
// a newer manager is released, and the recorded image updates. Failures answer the
// error's display text.

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "gui_commands/handlers.h"
#include "releases/manifests.h"
#include "updates/self_update.h"
#include "updates/service_versions.h"
#include "updates/update_history.h"

namespace zentrix::gui_commands {

Outcome list_service_versions(Call& call) {
  const auto service = call.text("serviceName");
  return encode_result(updates::list_service_versions(service), releases::service_manifest_to_json);
}

Outcome download_service_jar(Call& call) {
  const auto service = call.text("serviceName");
  const auto version = call.text("version");
  return encode_result(updates::download_service_jar(service, version), updates::download_result_to_json);
}

Outcome check_zentrix_update(Call&) {
  auto config = config::load_config();
  if (!config) return display_error(config.error());
  return encode_result(updates::fetch_zentrix_update_info(config->release_channel), updates::update_info_to_json);
}

Outcome get_update_history(Call&) {
  return encode_result(updates::get_update_history(), [](const std::vector<updates::UpdateRecord>& records) {
    auto rows = Json::array();
    for (const auto& record : records) rows.push_back(updates::update_record_to_json(record));
    return rows;
  });
}

}  // namespace zentrix::gui_commands
