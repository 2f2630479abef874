#include "infra/infra.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "os/subprocess.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/net.h"
#include "os/paths.h"
#include "webserver/nginx.h"

namespace zentrix::infra {

namespace fs = std::filesystem;

namespace {

constexpr auto kDatabaseProbeTimeout = std::chrono::milliseconds(600);

bool is_plain_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> file_server_action(std::string_view action) {
  if (action != "start" && action != "stop" && action != "restart") {
    return std::unexpected(fmt::format("Unknown action '{}'.", action));
  }
  auto config = config::load_config();
  if (!config) return std::unexpected(config.error().to_string());
  Status done;
  if (action == "start") {
    done = webserver::ensure_nginx(*config);
  } else if (action == "stop") {
    done = webserver::stop_nginx();
  } else {
    done = webserver::stop_nginx();
    if (done) done = webserver::ensure_nginx(*config);
  }
  if (!done) return std::unexpected(done.error().to_string());
  if (action == "stop") return fmt::format("Web server {} requested (File Server on port 81).", action);
  // The configuration leaves the port-81 server out when there is no data folder to
  // serve, or one the settings no longer take.
  const auto& data = config->zelv_data_path;
  if (!data || data->empty()) {
    return fmt::format("Web server {} requested; the File Server on port 81 is not served: no data folder is "
                       "configured (zelv_data_path).",
                       action);
  }
  if (const auto problem = config::data_folder_problem(*data)) {
    return fmt::format("Web server {} requested; the File Server on port 81 is not served: the data folder {} is "
                       "refused: {}",
                       action, *data, *problem);
  }
  return fmt::format("Web server {} requested (File Server on port 81).", action);
}

}  // namespace

std::expected<std::string, std::string> apply_infra_action(std::string_view name, std::string_view action) {
  if (name == kFileServer) return file_server_action(action);

  if (name != kDatabase) {
    return std::unexpected(fmt::format("Unknown infrastructure service '{}' (known: {}, {}).", name, kDatabase,
                                       kFileServer));
  }
  const auto service = find_mysql_service_name();
  if (!service) return std::unexpected(fmt::format("{} is not installed (no MySQL service found).", name));
  if (action != "start" && action != "stop" && action != "restart") {
    return std::unexpected(fmt::format("Unknown action '{}'.", action));
  }
  auto out = os::run_command(os::host_service_command(*service, action));
  if (!out) return std::unexpected(fmt::format("Failed to run service control: {}", out.error().to_string()));
  if (out->success()) return fmt::format("{} {} requested for service '{}'.", name, action, *service);
  return std::unexpected(fmt::format("{} {} was cancelled or failed (needs administrator).", name, action));
}

DatabaseRow database_row_for(std::uint16_t port, bool port_answers,
                             const std::function<std::optional<std::string>()>& find_service,
                             const std::function<ServiceState(const std::string&)>& query_state) {
  DatabaseRow row;
  row.ports = {fmt::format("{}:{}", port, port)};
  row.running = port_answers;
  if (port_answers) return row;
  const auto service = find_service();
  if (!service) {
    row.detail = "Database is not installed (no MySQL service found).";
    return row;
  }
  switch (query_state(*service)) {
    case ServiceState::Stopped:
      row.detail = fmt::format("Database service '{}' is stopped.", *service);
      break;
    case ServiceState::StartPending:
      row.detail = fmt::format("Database service '{}' is starting…", *service);
      break;
    default:
      row.detail = fmt::format("Database service '{}' is not answering on port {}.", *service, port);
      break;
  }
  return row;
}

DatabaseRow database_row(const config::ZentrixConfig& config) {
  const std::uint16_t port = config.mysql_port == 0 ? 3306 : config.mysql_port;
  const bool answers = os::tcp_connect_time("127.0.0.1", port, kDatabaseProbeTimeout).has_value();
  return database_row_for(port, answers, find_mysql_service_name, os::query_host_service);
}

std::optional<std::string> pick_mysql_service(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string lower = base::lower(name);
    if (lower.find("mysql") != std::string::npos || lower.find("mariadb") != std::string::npos) return name;
  }
  return std::nullopt;
}

std::optional<std::string> find_mysql_service_name() { return pick_mysql_service(os::list_host_services()); }

std::optional<std::string> find_mysql_tool(std::string_view name) {
  if (!is_plain_tool_name(name)) return std::nullopt;
  os::Command version;
  version.argv = {std::string(name), "--version"};
  version.description = fmt::format("Find {}", name);
  version.timeout = std::chrono::seconds(10);
  if (auto out = os::run_command(version); out && out->success()) return std::string(name);

  for (const auto& folder : os::mysql_tool_dirs()) {
    if (os::is_executable_file(folder / name)) return (folder / name).string();
  }
  return std::nullopt;
}

std::optional<std::string> find_mysql_client() { return find_mysql_tool("mysql"); }

}  // namespace zentrix::infra
