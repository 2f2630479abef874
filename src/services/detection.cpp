/*
 * Gathers what is already deployed on this machine into one DetectionResult and turns that result
 * into JSON. The container engine is asked first: without a connection the pass ends there with
 * the reason noted, and a failed listing ends it with an error. The compose file and the databases
 * come after that, both steered by one loaded configuration, and either may stay empty without
 * failing the pass. Matched containers alone decide `found`; a compose file or databases without
 * them leave it false.
 */
#include "services/detection.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "clients/mysql_client.h"
#include "config/config.h"
#include "config/store.h"
#include "os/paths.h"
#include "services/known_services.h"
#include "services/listing.h"

namespace zentrix::services {

namespace fs = std::filesystem;

namespace {

// The left join keeps a schema that has no tables: its sum is null, which COALESCE makes 0.
// Dividing by 1048576 turns bytes into MiB, so 5242880 bytes are listed as 5.
constexpr std::string_view kDatabaseQuery =
    "SELECT s.schema_name, CAST(COALESCE(SUM(t.data_length + t.index_length), 0) / 1048576 AS UNSIGNED) "
    "FROM information_schema.schemata s LEFT JOIN information_schema.tables t ON t.table_schema = s.schema_name "
    "WHERE s.schema_name LIKE 'zelv%' GROUP BY s.schema_name ORDER BY s.schema_name";

std::vector<DatabaseInfo> hospital_databases(const config::ZentrixConfig& config) {
  if (config.mysql_password.empty()) return {};
  clients::MySqlOptions options;
  options.host = config.mysql_host;
  options.port = config.mysql_port;
  options.user = config.mysql_user;
  options.password = config.mysql_password;
  options.connect_timeout = std::chrono::seconds(5);
  auto conn = clients::MySqlConnection::connect(options);
  if (!conn) {
    log::get("services")->debug("Detection: MySQL not reachable: {}", conn.error().to_string());
    return {};
  }
  auto rows = conn->query(kDatabaseQuery);
  if (!rows) return {};
  std::vector<DatabaseInfo> out;
  // A size that does not read as a number is listed as 0, so the database still shows.
  for (const auto& row : rows->rows) out.push_back({row.text(0), row.as_u64(1).value_or(0)});
  return out;
}

}  // namespace

std::vector<fs::path> compose_candidates(const std::string& configured, const std::optional<fs::path>& home) {
  std::vector<fs::path> places = os::compose_file_places(home);
  // Paths are compared by their text, not on disk: a link to a usual place counts as a different
  // file and is tried first.
  if (!configured.empty() && std::find(places.begin(), places.end(), fs::path(configured)) == places.end()) {
    places.insert(places.begin(), fs::path(configured));
  }
  return places;
}

Result<DetectionResult> detect_existing_deployment() {
  DetectionResult result;
  auto docker = connect_docker();
  if (!docker) {
    result.engine_problem = user_message(docker.error());
    return result;
  }
  auto containers = docker->list_containers(true);
  if (!containers) return fail(containers.error());
  for (const auto& c : *containers) {
    const std::string name = c.name();
    if (match_known_service(c.image, name) == nullptr) continue;
    result.containers.push_back({name, c.image, c.state.empty() ? std::string("unknown") : c.state});
  }

  auto config = config::load_config();
  // A configuration that does not load gives an empty path here, which leaves just the usual
  // places to try.
  for (const auto& candidate : compose_candidates(config ? config->docker_compose_path : std::string(), os::home_dir())) {
    std::error_code ec;
    // A folder (or anything but a file) at a compose file's place is no compose file.
    if (fs::is_regular_file(fs::status(candidate, ec))) {
      result.compose_path = candidate.string();
      break;
    }
  }

  if (config) result.databases = hospital_databases(*config);
  result.found = !result.containers.empty();
  return result;
}

nlohmann::ordered_json detection_result_to_json(const DetectionResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["found"] = result.found;
  j["containers"] = nlohmann::ordered_json::array();
  for (const auto& c : result.containers) {
    j["containers"].push_back({{"name", c.name}, {"image", c.image}, {"status", c.status}});
  }
  j["compose_path"] = result.compose_path ? nlohmann::ordered_json(*result.compose_path) : nullptr;
  j["databases"] = nlohmann::ordered_json::array();
  for (const auto& d : result.databases) j["databases"].push_back({{"name", d.name}, {"size_mb", d.size_mb}});
  j["engine_problem"] = result.engine_problem ? nlohmann::ordered_json(*result.engine_problem) : nullptr;
  return j;
}

}  // namespace zentrix::services
