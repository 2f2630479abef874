// The hospital's cloud record from the page: its alerts, the recent remote commands and
// running the pending ones by hand, the heartbeat, and copying the deployment files up.
// The dashboard polls several of these; a cloud that cannot be reached must not fill it
// with errors, so the listing commands answer empty and the heartbeat stays quiet.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cloud/storage_client.h"
#include "cloud_commands/listener.h"
#include "commands/logger.h"
#include "compose_template/templates.h"
#include "config/store.h"
#include "daemon/proof.h"
#include "firestore/client.h"
#include "firestore/commands.h"
#include "firestore/hospital.h"
#include "gui_commands/handlers.h"
#include "os/file.h"
#include "secret/credentials.h"
#include "status_report/status_report.h"
#include "telemetry/telemetry.h"

namespace zentrix::gui_commands {

namespace {

using commands::logger;

constexpr std::uint32_t kActivityLimit = 5;
constexpr auto kDaemonProbeTimeout = std::chrono::milliseconds(700);
constexpr std::string_view kNoHospital = "Hospital code not configured. Set it in Settings first.";

// Whether this server's daemon answers in time and proves it is this installation's: then
// its command listener runs the queue, and the page leaves it alone.
bool daemon_running(const config::ZentrixConfig& config) {
  return daemon::proven_daemon(daemon::probe_local_daemon(config, kDaemonProbeTimeout)).has_value();
}

// The page's pass over the queue. Its memory lives as long as the process: an outcome
// whose write failed is sent again at the next call, as the daemon's listener does. One
// pass at a time: a call that finds one running answers 0 rather than queue behind it.
struct PagePoller {
  std::mutex running;
  cloud_commands::CommandListener listener;
};

PagePoller& page_poller() {
  static PagePoller poller;
  return poller;
}

void write_telemetry(firestore::FirestoreClient& client, const std::string& code,
                     const telemetry::TelemetrySnapshot& snapshot) {
  auto token = firestore::firestore_bearer_token(client);
  if (!token) return;
  auto path = firestore::document_path({"hospital", code});
  if (!path) return;
  firestore::FieldMap fields = firestore::FieldMap::object();
  fields["telemetry"] = status_report::telemetry_map(snapshot, firestore::now_text());
  (void)firestore::patch_document(client, *token, *path, fields, {"telemetry"});
}

}  // namespace

Outcome get_alerts(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  if (config->hospital_code.empty()) return encode(Json::array());
  auto client = firestore::connect_firestore(*config);
  if (!client) return encode(Json::array());
  auto documents = firestore::list_alerts(*client, config->hospital_code);
  if (!documents) return user_error(documents.error());
  Json alerts = Json::array();
  for (const auto& document : *documents) alerts.push_back(firestore::alert_to_json(firestore::alert_from_document(document)));
  return encode(alerts);
}

Outcome acknowledge_alert(Call& call) {
  const std::string id = call.text("alertId");
  logger()->info("Acknowledging alert: {}", base::escape_controls(id));
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  if (config->hospital_code.empty()) return std::unexpected(std::string("No hospital is configured on this server."));
  // The id becomes one segment of the document's path; anything else is refused before
  // a client or a request is made.
  if (auto path = firestore::document_path({"hospital", config->hospital_code, "alerts", id}); !path) {
    return user_error(path.error());
  }
  auto client = firestore::connect_firestore(*config);
  if (!client) return user_error(client.error());
  if (auto marked = firestore::mark_alert_acknowledged(*client, config->hospital_code, id); !marked) {
    return user_error(marked.error());
  }
  logger()->info("Alert {} acknowledged", base::escape_controls(id));
  return encode_null();
}

Outcome get_command_activity(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  if (config->hospital_code.empty()) return encode(Json::array());
  auto client = firestore::connect_firestore(*config);
  if (!client) return encode(Json::array());
  auto documents = firestore::fetch_recent_commands(*client, config->hospital_code, kActivityLimit);
  if (!documents) return encode(Json::array());
  Json activity = Json::array();
  for (const auto& document : *documents) {
    activity.push_back(firestore::command_activity_to_json(firestore::command_activity_from_document(document)));
  }
  return encode(activity);
}

Outcome send_status_heartbeat(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  const std::string& code = config->hospital_code;
  if (code.empty()) return encode_null();
  auto client = firestore::connect_firestore(*config);
  if (!client) return encode_null();
  (void)firestore::update_zentrix_status(*client, code, *config);
  write_telemetry(*client, code, telemetry::collect_telemetry_snapshot());
  return encode_null();
}

Outcome process_pending_commands(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  if (config->hospital_code.empty()) return encode(Json(0));
  if (daemon_running(*config)) return encode(Json(0));
  PagePoller& poller = page_poller();
  std::unique_lock lock(poller.running, std::try_to_lock);
  if (!lock.owns_lock()) return encode(Json(0));
  auto client = firestore::connect_firestore(*config);
  if (!client) return encode(Json(0));
  const daemon::JobContext never_stopped{std::stop_token{}};
  return encode(Json(poller.listener.run_pending(never_stopped, *config, *client)));
}

Outcome upload_compose_to_cloud(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  if (config->hospital_code.empty()) return std::unexpected(std::string(kNoHospital));
  const auto path = compose_template::compose_file_path(*config);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(std::string("Docker compose file not found. Save locally first."));
  }
  auto bytes = os::read_file(path);
  if (!bytes) return user_error(bytes.error());
  auto credentials = secret::require_credentials_path(*config);
  if (!credentials) return user_error(credentials.error());
  auto client = compose_template::template_storage_client(*credentials);
  if (!client) return user_error(client.error());
  const std::string bucket = cloud::project_bucket();
  const std::string object = fmt::format("{}/setup-files/docker/docker-compose.yml", config->hospital_code);
  if (auto sent = compose_template::upload_bytes_to_bucket(*client, bucket, object, std::move(*bytes)); !sent) {
    return user_error(sent.error());
  }
  logger()->info("Uploaded compose file to gs://{}/{}", bucket, object);
  return encode(Json{{"success", true}, {"gcs_path", fmt::format("gs://{}/{}", bucket, object)}});
}

Outcome upload_env_files_to_cloud(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  const std::string& code = config->hospital_code;
  if (code.empty()) return std::unexpected(std::string(kNoHospital));
  const auto dir = compose_template::compose_env_dir(*config);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    return std::unexpected(std::string("Env directory not found. Download templates first."));
  }
  auto credentials = secret::require_credentials_path(*config);
  if (!credentials) return user_error(credentials.error());
  auto client = compose_template::template_storage_client(*credentials);
  if (!client) return user_error(client.error());

  // Every file is read before the first upload, so that an unreadable file leaves the
  // bucket as it was rather than holding half of a new set.
  struct EnvFile {
    std::string_view name;
    std::string bytes;
  };
  std::vector<EnvFile> files;
  for (const std::string_view name : compose_template::kEnvTemplateNames) {
    const auto path = dir / name;
    if (!std::filesystem::exists(path, ec)) continue;
    auto bytes = os::read_file(path);
    if (!bytes) return user_error(bytes.error());
    files.push_back({name, std::move(*bytes)});
  }
  const std::string bucket = cloud::project_bucket();
  Json uploaded = Json::array();
  for (auto& file : files) {
    const std::string object = fmt::format("{}/setup-files/env/{}", code, file.name);
    if (auto sent = compose_template::upload_bytes_to_bucket(*client, bucket, object, std::move(file.bytes)); !sent) {
      // The answer is the storage error alone; the log keeps what already went up.
      logger()->warn("Uploading env files for {} stopped at {} after {}: {}", code, file.name,
                     uploaded.empty() ? std::string("none") : uploaded.dump(), sent.error().to_string());
      return user_error(sent.error());
    }
    uploaded.push_back(std::string(file.name));
  }
  logger()->info("Uploaded {} env files for {}", uploaded.size(), code);
  return encode(Json{{"success", true}, {"files_uploaded", uploaded}});
}

}  // namespace zentrix::gui_commands
