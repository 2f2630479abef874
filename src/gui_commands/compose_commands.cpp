// The local names and the compose deployment's templates: the names' status and the
// advertisement, the template downloads, the compose file read, filled, saved and
// assembled, and the report templates' updates.

#include <nlohmann/json.hpp>

#include "commands/logger.h"
#include "commands/setup_queries.h"
#include "compose_template/templates.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "firestore/hospital.h"
#include "gui_commands/handlers.h"
#include "mdns/local_names.h"
#include "mdns/mdns.h"
#include "templates/report_templates.h"

namespace zentrix::gui_commands {

namespace {

using commands::logger;

// The page reads this answer as a plain object whose keys come sorted by name, at every
// level, rather than in the records' own order.
Json sorted_keys(const Json& value) { return Json(nlohmann::json(value)); }

}  // namespace

Outcome get_live_at_status(Call& call) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  const auto hosts = mdns::live_at_status(config->hospital_code);
  const auto& handle = call.context().mdns;
  const auto advertised = handle ? mdns::mdns_status(*handle) : mdns::MdnsStatus{};
  return encode(sorted_keys({{"hosts", mdns::live_at_status_to_json(hosts)},
                             {"mdns", mdns::mdns_status_to_json(advertised)},
                             {"hospital_code", config->hospital_code}}));
}

Outcome download_compose_template(Call&) {
  auto result = compose_template::download_compose_template();
  if (!result) return user_error(result.error());
  return encode(compose_template::fragment_download_result_to_json(*result));
}

Outcome download_env_templates(Call&) {
  auto result = compose_template::download_env_templates();
  if (!result) return user_error(result.error());
  return encode(compose_template::env_download_result_to_json(*result));
}

Outcome get_compose_content(Call&) {
  auto config = config::load_config();
  auto text = compose_template::read_compose_file(config ? *config : config::default_config());
  if (!text) return user_error(text.error());
  return encode_text(*text);
}

Outcome save_compose_content(Call& call) {
  const auto content = call.text("content");
  auto config = config::load_config();
  auto path = compose_template::save_compose_file(config ? *config : config::default_config(), content);
  if (!path) return user_error(path.error());
  logger()->info("Saved compose file to {}", path->string());
  return encode_text(path->string());
}

// One pass over the text fills the page's values and the daemon's together: a value
// that holds a placeholder's text stays that text (a hospital name can never pull in
// the password). A value with a line break is refused: it would start a line of its own
// in the file. Without `envFile` the text is the compose file's and each value is
// written YAML-safe; with it (one of the env templates' names) the text is that env
// file's and each value is written as it stands, byte for byte what the setup step
// writes into the same file.
Outcome substitute_compose_variables(Call& call) {
  const auto content = call.text("content");
  const auto variables = call.record("variables", compose_template::template_variables_from_json);
  const auto env_file = call.optional_text("envFile");
  if (env_file) {
    if (auto known = compose_template::check_env_file_name(*env_file); !known) return user_error(known.error());
  }
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  // The daemon that runs, with the key it accepts, whatever was saved since its start.
  const config::DaemonConfig daemon = config::daemon_in_use(*config);
  if (auto checked = compose_template::check_template_values(variables, daemon); !checked) {
    return user_error(checked.error());
  }
  const auto target = env_file ? compose_template::Target::Env : compose_template::Target::Compose;
  return encode_text(compose_template::substitute_all_variables(content, variables, daemon, target));
}

Outcome get_service_modules(Call&) {
  auto modules = commands::get_service_modules();
  if (!modules) return std::unexpected(modules.error());
  return encode(firestore::service_modules_to_json(*modules));
}

Outcome assemble_compose_file(Call& call) {
  const auto modules = call.record("modules", firestore::all_service_modules_from_json);
  auto text = compose_template::assemble_compose_file(modules);
  if (!text) return user_error(text.error());
  return encode_text(*text);
}

Outcome apply_template_updates(Call&) {
  auto report = templates::apply_template_updates();
  if (!report) return user_error(report.error());
  return encode(templates::apply_report_to_json(*report));
}

}  // namespace zentrix::gui_commands
