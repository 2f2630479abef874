// What the setup screens need beside the steps: a look at what is already on the server,
// the compose deployment's env files, the radiology catalogue, the report templates'
// updates, the elevated restart, the auth service's reload and the local domain.

#include <nlohmann/json.hpp>

#include "auth_config/auth_config.h"
#include "commands/environment_detection.h"
#include "commands/setup_support.h"
#include "detection/compose_environment.h"
#include "gui_commands/handlers.h"
#include "gui_commands/json_list.h"
#include "mdns/local_domain.h"
#include "platform/boot_task.h"
#include "seed/seed.h"
#include "services/detection.h"
#include "templates/report_templates.h"

namespace zentrix::gui_commands {

// The detection's failures come as the Display text of their error, unchanged.
Outcome detect_existing_setup(Call&) {
  auto detected = commands::detect_existing_setup();
  if (!detected) return std::unexpected(detected.error());
  return encode(services::detection_result_to_json(*detected));
}

// The database password reaches the page masked, never as its value.
Outcome detect_environment(Call& call) {
  const auto compose_path = call.optional_text("composePath");
  auto detected = commands::detect_environment(compose_path);
  if (!detected) return std::unexpected(detected.error());
  return encode(detection::env_detection_result_to_json(*detected));
}

Outcome apply_detected_environment(Call& call) {
  const auto compose_path = call.optional_text("composePath");
  auto applied = commands::apply_detected_environment(compose_path);
  if (!applied) return std::unexpected(applied.error());
  return encode(commands::apply_result_to_json(*applied));
}

Outcome get_env_files(Call&) {
  auto files = commands::get_env_files();
  if (!files) return user_error(files.error());
  return encode(json_array(*files, commands::env_file_entry_to_json));
}

// Only a known file name is taken: the page can never name a path.
Outcome save_env_file(Call& call) {
  const auto name = call.text("name");
  const auto content = call.text("content");
  auto path = commands::save_env_file(name, content);
  if (!path) return user_error(path.error());
  return encode_text(*path);
}

Outcome seed_master_data(Call& call) {
  const bool radiology = call.boolean("radiology");
  auto report = commands::seed_master_data(radiology);
  if (!report) return user_error(report.error());
  return encode(seed::seed_report_to_json(*report));
}

Outcome check_template_updates(Call&) {
  auto updates = templates::check_template_updates();
  if (!updates) return user_error(updates.error());
  return encode(templates::template_updates_to_json(*updates));
}

// On success the face is asked to end, and the elevated copy takes over; otherwise this
// GUI goes on untouched and the page shows the text.
Outcome restart_as_admin(Call& call) {
  const auto& request_exit = call.context().request_exit;
  auto restarted = commands::restart_as_admin([&request_exit](int code) {
    if (request_exit) request_exit(code);
  });
  if (!restarted) return std::unexpected(restarted.error());
  return encode_null();
}

Outcome auth_config_refresh(Call&) { return encode_void_result(auth_config::auth_config_refresh()); }

// The hosts file and the advertisement change the machine: without the rights to do so,
// the page gets "ELEVATION_REQUIRED" and offers the elevated restart. The advertisement
// is the GUI's one, which every face that runs the commands gives.
Outcome setup_local_domain(Call& call) {
  if (!platform::process_is_elevated()) return std::unexpected(std::string("ELEVATION_REQUIRED"));
  const auto& handle = call.context().mdns;
  if (!handle) return std::unexpected(unexpected_error_text("no mDNS advertisement to start"));
  auto answer = mdns::setup_local_domain(*handle);
  if (!answer) return std::unexpected(answer.error());
  return encode(*answer);
}

}  // namespace zentrix::gui_commands
