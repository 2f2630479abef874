/*
 * Carries out start, stop and restart for the web server and the host's database, and describes
 * the database for the service list. Requests enter through apply_infra_action, which picks the
 * path by service name; the database path and the row both begin with database_facts, which
 * settles the address, whether it is on this machine and whether it answers. Connecting to that
 * address decides whether the database is up, while the service manager is used to change it and
 * to explain why it is down. No state is kept between calls.
 */
#include "infra/infra.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "clients/mysql_client.h"
#include "os/subprocess.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "infra/database_log.h"
#include "os/environment.h"
#include "os/net.h"
#include "os/paths.h"
#include "webserver/nginx.h"

namespace zentrix::infra {

namespace fs = std::filesystem;

namespace {

constexpr auto kDatabaseProbeTimeout = std::chrono::milliseconds(600);

// The name is run as a command and joined to folder paths, so separators, dots and spaces are
// refused: "mysqldump" passes, "../mysql" and "mysql.exe" do not. An empty name has to fail here,
// because the loop below would accept it.
bool is_plain_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The action is checked before the configuration is loaded, so a misspelt one changes nothing.
// When the web server took the request but port 81 is not served, the result text says so; it is
// not returned as an error.
std::expected<std::string, std::string> file_server_action(std::string_view action, const OnAccepted& accepted) {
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
    // A failed stop ends the restart, and its error is the one returned below.
    if (done) done = webserver::ensure_nginx(*config);
  }
  if (!done) return std::unexpected(done.error().to_string());
  if (accepted) accepted();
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

std::expected<std::string, std::string> apply_infra_action(std::string_view name, std::string_view action,
                                                           std::chrono::milliseconds wait, const OnAccepted& accepted) {
  if (name == kFileServer) return file_server_action(action, accepted);

  if (name != kDatabase) {
    return std::unexpected(fmt::format("Unknown infrastructure service '{}' (known: {}, {}).", name, kDatabase,
                                       kFileServer));
  }
  auto config = config::load_config();
  if (!config) return std::unexpected(config.error().to_string());
  return database_action(*config, action, wait, accepted);
}

namespace {

// "port 3306" for the default host, else "{host}:{port}".
std::string database_address(const DatabaseFacts& facts) {
  if (facts.host == "127.0.0.1") return fmt::format("port {}", facts.port);
  return fmt::format("{}:{}", facts.host, facts.port);
}

// A literal address skips the resolver; a name is tried at its first address only, and one that
// does not resolve counts as not answering. An accepted connection shows that something listens
// there, not that it is a MySQL server, which database_facts checks separately.
bool database_answers(const std::string& host, std::uint16_t port) {
  const auto address = os::is_ip_address(host) ? std::optional<std::string>(host) : os::resolve_first_address(host);
  return address && os::tcp_connect_time(*address, port, kDatabaseProbeTimeout).has_value();
}

std::string elsewhere_text(const DatabaseFacts& facts) {
  return fmt::format("The database on {}:{} runs on another machine: it is started and stopped there, not through "
                     "this machine's service manager.",
                     facts.host, facts.port);
}

}  // namespace

// Refusals come in a fixed order. For a database on another machine a bad action is named first;
// on this machine a missing service is reported before a bad action. All of them precede the
// command, which therefore gets one of the three known words.
std::expected<std::string, std::string> database_action(const config::ZentrixConfig& config, std::string_view action,
                                                        std::chrono::milliseconds wait, const OnAccepted& accepted) {
  const bool known = action == "start" || action == "stop" || action == "restart";
  DatabaseFacts facts = database_facts(config);
  if (!facts.this_machine) {
    if (!known) return std::unexpected(fmt::format("Unknown action '{}'.", action));
    return std::unexpected(fmt::format("{} It {}.", elsewhere_text(facts), facts.answers ? "answers" : "does not answer"));
  }
  const auto service = find_mysql_service_name();
  if (!service) return std::unexpected(fmt::format("{} is not installed (no MySQL service found).", kDatabase));
  if (!known) return std::unexpected(fmt::format("Unknown action '{}'.", action));
  auto out = os::run_command(os::host_service_command(*service, action));
  if (!out) return std::unexpected(fmt::format("Failed to run service control: {}", out.error().to_string()));
  if (!out->success()) return std::unexpected(fmt::format("{} {} was cancelled or failed (needs administrator).", kDatabase, action));
  if (accepted) accepted();
  // A caller that looks for itself (the watchdog, with its own time to come up) is given the
  // service manager's acceptance only.
  if (wait == std::chrono::milliseconds::zero()) {
    return fmt::format("{} {} requested for service '{}'.", kDatabase, action, *service);
  }
  // The service manager's word is not the database's: its address is looked at.
  const bool up_wanted = action != "stop";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    facts.answers = database_answers(facts.host, facts.port);
    // The deadline is looked at after the probe, so even a very short wait gets one look at the
    // address. With a wait of 2 s and instant probes, the looks fall at about 0, 0.5, 1, 1.5 and 2
    // s.
    if (facts.answers == up_wanted || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Whole seconds, rounded down: a wait of 1500 ms is shown as 1 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  const std::string where = database_address(facts);
  if (facts.answers != up_wanted) {
    return std::unexpected(fmt::format("{} {} was requested for service '{}', but the database {} on {} after {} s.",
                                       kDatabase, action, *service, up_wanted ? "does not answer" : "still answers",
                                       where, seconds));
  }
  return fmt::format("{} {} requested for service '{}'; the database {} on {}.", kDatabase, action, *service,
                     up_wanted ? "answers" : "no longer answers", where);
}

DatabaseFacts database_facts(const config::ZentrixConfig& config) {
  DatabaseFacts facts;
  if (!config.mysql_host.empty() && config.mysql_host != "localhost") facts.host = config.mysql_host;
  facts.port = config.mysql_port == 0 ? 3306 : config.mysql_port;
  facts.this_machine = is_local_database_host(config.mysql_host);
  facts.answers = database_answers(facts.host, facts.port);
  // On this machine an open port is not enough: the listener must also prove to be the database
  // server. If it does not, `answers` goes back to false and the reason is kept for
  // database_row_for to show. For another machine the connection alone decides.
  if (facts.answers && facts.this_machine) {
    clients::MySqlOptions where;
    where.host = facts.host;
    where.port = facts.port;
    if (auto proven = clients::prove_mysql_server(where); !proven) {
      facts.answers = false;
      facts.foreign_listener = proven.error().message;
    }
  }
  return facts;
}

// The early returns keep the callbacks from being called needlessly: find_service runs only for a
// silent local database with no foreign listener, and query_state only once a service was found.
DatabaseRow database_row_for(const DatabaseFacts& facts, const std::function<std::optional<std::string>()>& find_service,
                             const std::function<ServiceState(const std::string&)>& query_state) {
  DatabaseRow row;
  row.ports = {fmt::format("{}:{}", facts.port, facts.port)};
  row.running = facts.answers;
  if (!facts.this_machine) {
    row.detail = facts.answers ? fmt::format("Answers on {}:{}, another machine: watched from here, started and "
                                             "stopped there.",
                                             facts.host, facts.port)
                               : fmt::format("Not answering on {}:{}. {}", facts.host, facts.port, elsewhere_text(facts));
    return row;
  }
  if (facts.answers) return row;
  if (!facts.foreign_listener.empty()) {
    row.detail = facts.foreign_listener;
    return row;
  }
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
    // Any other state ends here, even one that says the service is up, because the address was
    // already found silent.
    default:
      row.detail = fmt::format("Database service '{}' is not answering on {}.", *service, database_address(facts));
      break;
  }
  return row;
}

DatabaseRow database_row(const config::ZentrixConfig& config) {
  return database_row_for(database_facts(config), find_mysql_service_name, os::query_host_service);
}

// Matching uses a lowered copy, but the name is returned as listed, since it goes back to the
// service manager. Order decides between several: {"cron", "MariaDB", "mysql"} gives "MariaDB".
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
  // A successful run proves that the bare name can be started, so the caller gets it without a
  // path. In the folders below, being an executable file is enough and nothing is run.
  if (auto out = os::run_command(version); out && out->success()) return std::string(name);

  for (const auto& folder : os::mysql_tool_dirs()) {
    if (os::is_executable_file(folder / name)) return (folder / name).string();
  }
  return std::nullopt;
}

std::optional<std::string> find_mysql_client() { return find_mysql_tool("mysql"); }

}  // namespace zentrix::infra
