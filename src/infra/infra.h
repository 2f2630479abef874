#pragma once

// The two infra services of the native mode: "File Server" (the managed nginx's port 81)
// and "Database" (the host's MySQL-protocol server, controlled through the system's
// service manager); the Database row of the service list; and where the MySQL tools are.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "os/service_manager.h"

namespace zentrix::infra {

using ServiceState = os::ServiceState;

inline constexpr std::string_view kFileServer = "File Server";
inline constexpr std::string_view kDatabase = "Database";

// Called once an infra service's request was taken: by the service manager for the
// Database (before the wait for its address), once done for the File Server; not for a
// request refused or failed before that.
using OnAccepted = std::function<void()>;

// Runs "start", "stop" or "restart" on an infra service. The answer is a result text or
// an error text (not the program's error), as the GUI and the watchdog show them; `wait`
// is the Database's, as database_action takes it. The watchdog gives none and looks for
// the database itself; the faces (command line, page, cloud) go through
// services::request_infra_action, which waits and keeps the manual-stop mark.
[[nodiscard]] std::expected<std::string, std::string> apply_infra_action(
    std::string_view name, std::string_view action, std::chrono::milliseconds wait = std::chrono::milliseconds::zero(),
    const OnAccepted& accepted = {});

// The Database row of the service list: running when the configured address (mysql_host
// and mysql_port) accepts a connection, else stopped with the reason. A database on another
// machine is watched, never started or stopped from here: its row says so.
struct DatabaseRow {
  std::string name{kDatabase};
  bool running = false;
  std::vector<std::string> ports;  // "{port}:{port}"
  std::optional<std::string> detail;
};

[[nodiscard]] DatabaseRow database_row(const config::ZentrixConfig& config);

// Where the configuration says the database is, and whether it answers there now.
struct DatabaseFacts {
  std::string host = "127.0.0.1";  // "127.0.0.1" for an empty host or "localhost"
  std::uint16_t port = 3306;
  bool this_machine = true;  // is_local_database_host
  bool answers = false;
  // Why what answers on this machine's port is not the database server (another user's
  // program holds it); empty when nothing says so.
  std::string foreign_listener;
};
[[nodiscard]] DatabaseFacts database_facts(const config::ZentrixConfig& config);

// The row for those facts; the service manager is asked only about a database of this
// machine that does not answer.
[[nodiscard]] DatabaseRow database_row_for(const DatabaseFacts& facts,
                                           const std::function<std::optional<std::string>()>& find_service,
                                           const std::function<ServiceState(const std::string&)>& query_state);

// "start", "stop" or "restart" of the Database: through this machine's service manager,
// then waited for until the configured address answers (or, for a stop, no longer does),
// at most `wait`; a zero `wait` returns once the service manager took the request, for a
// caller that looks for the database itself. A database on another machine is refused,
// touching nothing.
[[nodiscard]] std::expected<std::string, std::string> database_action(const config::ZentrixConfig& config,
                                                                       std::string_view action,
                                                                       std::chrono::milliseconds wait,
                                                                       const OnAccepted& accepted = {});

// The first service whose lower-cased name contains "mysql" or "mariadb".
[[nodiscard]] std::optional<std::string> pick_mysql_service(const std::vector<std::string>& names);

// The host's MySQL or MariaDB service, if there is one.
[[nodiscard]] std::optional<std::string> find_mysql_service_name();

// A MySQL tool (mysql, mysqldump, ...): its bare name when it runs from PATH, else its
// path in one of the platform's MySQL installation folders (os::mysql_tool_dirs); none
// when not found or the name is not a plain tool name.
[[nodiscard]] std::optional<std::string> find_mysql_tool(std::string_view name);
[[nodiscard]] std::optional<std::string> find_mysql_client();

}  // namespace zentrix::infra
