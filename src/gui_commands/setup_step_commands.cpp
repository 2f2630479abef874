// The setup screens' steps and the host prerequisites: each command runs one operation of
// the setup steps or of provisioning, and the long ones send their progress to the page
// under the event names it listens for.

#include <nlohmann/json.hpp>

#include "commands/logger.h"
#include "commands/native_env_files.h"
#include "commands/native_start.h"
#include "commands/setup_config.h"
#include "commands/setup_docker_steps.h"
#include "commands/seed_steps.h"
#include "commands/setup_queries.h"
#include "commands/setup_steps.h"
#include "commands/setup_tls.h"
#include "gui_commands/handlers.h"
#include "gui_commands/json_list.h"
#include "infra/prerequisites.h"
#include "installer/manual_download.h"
#include "installer/prerequisites_installer.h"
#include "platform/boot_task.h"
#include "seed/seed.h"
#include "services/native_action.h"
#include "templates/report_templates.h"

namespace zentrix::gui_commands {

namespace {

using commands::logger;

}  // namespace

Outcome check_prerequisites(Call&) {
  auto rows = commands::check_prerequisites();
  if (!rows) return std::unexpected(rows.error());
  return encode(infra::prerequisites_to_json(*rows));
}

Outcome download_prerequisites_to_downloads(Call& call) {
  const auto software = call.text_list("software");
  auto results = installer::download_prerequisites_to_downloads(
      software, [&call](const nlohmann::json& payload) { call.emit(installer::kManualDownloadEvent, Json(payload)); });
  if (!results) return std::unexpected(results.error());
  return encode(json_array(*results, installer::manual_download_result_to_json));
}

// Without the rights to install, the answer is "ELEVATION_REQUIRED" before anything is
// logged or selected: the page then offers the elevated restart.
Outcome install_prerequisites(Call& call) {
  const auto software = call.text_list("software");
  auto results = installer::install_prerequisites(
      software,
      [&call](const installer::InstallProgress& progress) {
        call.emit(installer::kInstallProgressEvent, installer::install_progress_to_json(progress));
      },
      platform::process_is_elevated());
  if (!results) return std::unexpected(results.error());
  return encode(json_array(*results, installer::install_result_to_json));
}

Outcome setup_check_prerequisites(Call&) { return encode_void_result(commands::setup_check_prerequisites()); }

Outcome setup_generate_config(Call&) { return encode_void_result(commands::setup_generate_config()); }

Outcome setup_pull_images(Call&) { return encode_void_result(commands::setup_pull_images()); }

Outcome setup_start_services(Call&) { return encode_void_result(commands::setup_start_services()); }

Outcome setup_health_check(Call&) {
  auto done = commands::setup_health_check();
  if (!done) return std::unexpected(done.error());
  return done->empty() ? encode_null() : encode_text(*done);
}

Outcome setup_configure_backups(Call&) { return encode_void_result(commands::setup_configure_backups()); }

// The boot task is the face's own, as for the daemon service commands.
Outcome setup_install_daemon(Call& call) {
  return encode_void_result(commands::setup_install_daemon(call.context().boot_host));
}

Outcome setup_generate_env_files(Call&) { return encode_void_result(commands::setup_generate_env_files()); }

Outcome setup_init_auth(Call&) { return encode_void_result(commands::setup_init_auth()); }

// Undoes the configuration-files step; what was deleted (or that nothing was) is a text.
Outcome setup_reset(Call&) { return encode_text_result(commands::setup_reset()); }

Outcome setup_tls(Call&) { return encode_void_result(commands::setup_tls()); }

// Null when every item was seeded; the text saying how many failed when some did.
Outcome setup_seed_database(Call&) {
  auto done = commands::setup_seed_database();
  if (!done) return std::unexpected(done.error());
  return done->empty() ? encode_null() : encode_text(*done);
}

// The services are the daemon's, which is installed and started first when it does not
// answer (as the daemon step does, with the face's own boot task).
Outcome setup_start_native_services(Call& call) {
  commands::NativeStartOptions options;
  options.events = [&call](const services::NativeServiceAction& action) {
    call.emit(services::kNativeServiceProgressEvent, services::native_service_action_to_json(action));
  };
  auto actions = commands::setup_start_native_services_by_daemon(
      options, [&call] { return commands::setup_install_daemon(call.context().boot_host); });
  if (!actions) return std::unexpected(actions.error());
  return encode(json_array(*actions, services::native_service_action_to_json));
}

Outcome seed_data(Call& call) {
  const bool db = call.boolean("db");
  const bool templates = call.boolean("templates");
  logger()->info("Seeding data (db={}, templates={})", db, templates);
  auto report = seed::seed_data(db, templates);
  if (!report) return user_error(report.error());
  return encode(seed::seed_report_to_json(*report));
}

Outcome finalise_templates(Call&) {
  auto report = templates::finalise_templates();
  if (!report) return display_error(report.error());
  return encode(templates::finalise_report_to_json(*report));
}

}  // namespace zentrix::gui_commands
