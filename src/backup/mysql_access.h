#pragma once

// How backup, restore and binary-log shipping reach the hospital's MySQL server: the
// client protocol with the configured login, or the MySQL tools as child processes,
// run on this machine or, when missing here, inside the MySQL container through
// `docker exec`. A tool never sees the password on its command line: a local tool reads
// it from MYSQL_PWD (and starts with --no-defaults, since an option file would override
// that variable); in the container, `docker exec -e MYSQL_PWD` hands the variable on
// from the docker command's own environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/mysql_client.h"
#include "config/config.h"
#include "error/app_error.h"
#include "os/subprocess.h"

namespace zentrix::backup {

// Tried first, in order, when looking for the MySQL container.
inline constexpr std::string_view kMysqlContainerCandidates[] = {
    "mysql", "zelv-mysql", "db", "zelv-db", "database", "zelvsql", "zelv-database"};

// The connection settings of the configuration, no default schema. Connections are made
// from them as each step needs one; making the settings connects to nothing.
[[nodiscard]] clients::MySqlOptions mysql_pool_from_config(const config::ZentrixConfig& config);

// Ok when, within 10 seconds, a connection is made with the configured login and
// "SELECT 1" runs; else why not (the server's refusal, a time-out, nothing listening).
[[nodiscard]] Status check_mysql_login(const config::ZentrixConfig& config);
// The same as a yes or no. Never fails.
[[nodiscard]] bool test_mysql_connection(const config::ZentrixConfig& config);

// Gives a prepared local MySQL tool the password through its environment.
void set_mysql_pwd(os::Command& command, std::string_view password);

// `mysql` on 127.0.0.1 at `port` runs SELECT 1 as `user`; the password reaches it in
// MYSQL_PWD, never on its command line. False without a user. The one try of a login
// that the setup wizard and the adoption of a deployment's login share.
[[nodiscard]] bool mysql_login_works(const std::optional<std::string>& user, const std::string& password,
                                     std::uint16_t port);

// Whether "mysql --version" runs from PATH; asked once per process.
[[nodiscard]] bool mysql_client_available();

// The option that stops a mysql client from obeying its own commands in the SQL it reads
// (`\!` runs a shell command, `\.` reads a file, `\T` writes one): MariaDB's "--sandbox",
// MySQL's "--commands=OFF". Read from the client's --help text; none when it offers neither.
[[nodiscard]] std::optional<std::string> client_command_guard(std::string_view help_text);

// The mysql client for SQL this program did not write itself (the binary logs replayed): the
// local one when `mysql_client_available`, else the one in the MySQL container, always
// with its own commands turned off. The command holds the login (the password in its
// environment); a client that cannot turn its commands off is refused with a text naming
// it (Validation). The local client is asked once per process, a container's once per name.
struct SqlClient {
  os::Command command;
  bool local = false;
};
[[nodiscard]] Result<SqlClient> guarded_mysql_client(const config::ZentrixConfig& config, bool feeds_stdin);

// The running container that holds the MySQL server, or none. Asked afresh on every call.
[[nodiscard]] std::optional<std::string> find_mysql_container();

// The leading arguments of a local tool that logs in to the configured server: the
// program, "--no-defaults", then "--host={host}", "--port={port}", "--user={user}",
// "--protocol=TCP" and "--plugin-dir={folder}". The tools take no list of login methods,
// so their plugin folder is a private one that holds only the methods the program's own
// client accepts (clients::allowed_login_methods): the plain-text ones cannot be loaded.
// Fails, starting nothing, when another user's program holds the server's port on this
// machine (clients::prove_mysql_server), checked right before the tool is started.
[[nodiscard]] Result<std::vector<std::string>> local_tool_argv(const std::string& program,
                                                               const config::ZentrixConfig& config);

// The leading arguments of a tool run in the container: "docker", "exec" ("-i" when it
// reads standard input), "-e", "MYSQL_PWD", the container, the tool and "--user={user}". The
// command's environment carries the password for the docker client to pass on.
[[nodiscard]] os::Command container_tool_command(const std::string& container, const std::string& tool,
                                                 const config::ZentrixConfig& config, bool feeds_stdin);

}  // namespace zentrix::backup
