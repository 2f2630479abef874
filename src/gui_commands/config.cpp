// The configuration and the hospital record's sync fields: reading and saving the
// settings, the end of setup, this server's status into the record and the sync stamp
// and settings back from it.

#include <nlohmann/json.hpp>

#include "base/record_reader.h"
#include "commands/logger.h"
#include "commands/settings_pull.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "gui_commands/handlers.h"
#include "services/memory_plan.h"

namespace zentrix::gui_commands {

namespace {

// The argument as it came; the settings reader runs once the stored ones are at hand.
base::ReadResult<Json> as_given(const Json& value) { return value; }

}  // namespace

// The page's own settings screen: the secrets as stored, since it edits them.
Outcome get_config(Call&) {
  auto config = config::load_config();
  if (!config) return display_error(config.error());
  return encode(config::config_to_json(*config));
}

Outcome save_config(Call& call) {
  const Json given = call.record<Json>("config", as_given);
  auto body = base::wrap_json(given);
  // Messages name keys and positions, never a value: the settings carry passwords.
  body.quoting = base::Quoting::PositionsOnly;
  auto saved = config::save_config_json(body, services::check_settings_change);
  if (!saved) {
    if (saved.error().kind == config::ConfigEditFailure::Kind::Unreadable) {
      return std::unexpected(invalid_args_text("config", call.command(), saved.error().error.message));
    }
    return display_error(saved.error().error);
  }
  // A daemon port or key waits for the daemon's restart: the answer says so, as the API's does.
  if (auto stored = config::load_config()) {
    if (auto notice = config::daemon_restart_notice(*stored)) {
      return encode(Json{{"daemon_restart_required", true}, {"notice", *notice}});
    }
  }
  return encode_null();
}

Outcome mark_setup_completed(Call&) {
  auto config = config::load_config();
  if (!config) return display_error(config.error());
  if (config->setup_completed) return encode_null();
  return encode_status(config::update_config([](config::ZentrixConfig& stored) -> Status {
    stored.setup_completed = true;
    return {};
  }));
}

Outcome sync_config_to_cloud(Call&) {
  commands::logger()->info("Config sync requested");
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  if (config->hospital_code.empty()) return std::unexpected(std::string("Hospital code not configured."));
  auto client = firestore::connect_firestore(*config);
  if (!client) return user_error(client.error());
  if (auto synced = firestore::update_zentrix_status(*client, config->hospital_code, *config); !synced) {
    return user_error(synced.error());
  }
  commands::logger()->info("Config synced to cloud for hospital: {}", config->hospital_code);
  return encode_null();
}

// A server that is not linked to the cloud (or cannot set the link up) has no sync
// stamp; that is no error. A record that cannot be read is.
Outcome get_sync_status(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  const firestore::ConfigSyncStatus none;
  if (config->hospital_code.empty() || !config->gcs_credentials_path || config->gcs_credentials_path->empty()) {
    return encode(firestore::config_sync_status_to_json(none));
  }
  auto client = firestore::connect_firestore(*config);
  if (!client) return encode(firestore::config_sync_status_to_json(none));
  auto record = firestore::get_hospital_document(*client, config->hospital_code);
  if (!record) return user_error(record.error());
  return encode(firestore::config_sync_status_to_json(firestore::config_sync_status(*record)));
}

Outcome pull_settings(Call&) {
  auto pulled = commands::pull_settings();
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  return encode(commands::pull_settings_result_to_json(*pulled));
}

}  // namespace zentrix::gui_commands
