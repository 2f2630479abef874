/*
 * Finds a usable mysql client, on this machine or in a Docker container, and builds commands and
 * connections that log in with the configured account. A client that will run SQL is first asked
 * for its help text, from which the option that disables its own commands is chosen; without one
 * it is refused. The local client is preferred, and a container is searched for only when none is
 * installed. The local check and the help answers are remembered for the life of the process.
 * Passwords for the command-line clients travel in the environment.
 */
#include "backup/mysql_access.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "backup/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "clients/docker_client.h"
#include "os/net.h"
#include "os/paths.h"

namespace zentrix::backup {

namespace {

using namespace std::chrono_literals;

constexpr auto kDockerTimeout = 30s;

// A process-wide answer set once; concurrent first callers may each probe, the first
// stored answer wins and later callers read it.
template <class T>
class OnceCell {
 public:
  // Returns a copy of the stored answer, or runs the probe to get one. The mutex is not held while
  // the probe runs, so a slow command does not block other callers on the lock.
  template <class F>
  T get(F&& probe) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return *value_;
    }
    T answer = probe();
    std::lock_guard lock(mutex_);
    // Another caller may have stored its answer during the probe. That one is kept, so every
    // caller gets the same result.
    if (!value_) value_ = std::move(answer);
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// No value means that the engine socket was refused or the command could not be run. A docker
// command that ran and failed still returns its output, so callers must check success() as well.
std::optional<os::CommandOutput> run_docker(std::vector<std::string> args) {
  // No container is found, so none is given the password, through another user's socket.
  if (auto engine = clients::check_engine_socket(); !engine) {
    logger()->warn("{}", engine.error().to_string());
    return std::nullopt;
  }
  os::Command command;
  command.argv = {"docker"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.description = "Find the MySQL container";
  command.timeout = kDockerTimeout;
  command.output_limit = 1 << 20;
  auto out = os::run_command(command);
  if (!out) return std::nullopt;
  return *std::move(out);
}

std::string trimmed(const std::string& bytes) { return std::string(base::trim(base::to_valid_utf8(bytes))); }

// What one client's --help said: its guard option and its first line (name and version).
struct GuardAnswer {
  // Empty when the client ran but offers neither guard option. That answer is remembered too,
  // unlike a failed run.
  std::optional<std::string> option;
  std::string client;
};

// Answers by client: "" for the local one, else the container's name. Only answers that
// came from a client that ran are kept, so a container that was restarting is asked again.
Result<GuardAnswer> guard_of(const std::string& key, os::Command probe, const std::string& where) {
  static std::mutex mutex;
  static std::map<std::string, GuardAnswer> answers;
  {
    std::lock_guard lock(mutex);
    if (auto found = answers.find(key); found != answers.end()) return found->second;
  }
  // The mysql client accepts --no-defaults only as its first option. It keeps option files from
  // affecting the probe.
  probe.argv.insert(probe.argv.end(), {"--no-defaults", "--help"});
  probe.description = "Ask the mysql client for its options";
  probe.timeout = kDockerTimeout;
  probe.output_limit = 1 << 20;
  auto out = os::run_command(probe);
  if (!out || !out->success()) {
    const std::string why = out ? trimmed(out->stderr_text) : out.error().message;
    return fail(AppError::validation(
        fmt::format("The mysql client {} could not be asked for its options: {}", where, why)));
  }
  const std::string text = base::to_valid_utf8(out->stdout_text);
  GuardAnswer answer{client_command_guard(text), std::string(base::trim(text.substr(0, text.find('\n'))))};
  std::lock_guard lock(mutex);
  // The lock was released during the probe, so two callers may arrive with the same key. emplace
  // keeps the first entry, and both return that one.
  return answers.emplace(key, std::move(answer)).first->second;
}

Result<std::string> guard_option(const std::string& key, os::Command probe, const std::string& where) {
  auto answer = guard_of(key, std::move(probe), where);
  if (!answer) return fail(answer.error());
  if (answer->option) return *answer->option;
  return fail(AppError::validation(fmt::format(
      "The mysql client {} ({}) cannot turn off its own commands (it has neither --sandbox nor --commands), so "
      "SQL from a backup or a binary log could run shell commands through it. Install a newer MariaDB or MySQL "
      "client, then try again.",
      where, answer->client)));
}

}  // namespace

// Scans the help text line by line for the two options. After trimming, a line counts only if the
// option is followed by its end, a blank, "=" or "[": "--commands  Enable" matches,
// "--commands-extra" does not. --sandbox wins when both are listed, and no value means neither was
// found.
std::optional<std::string> client_command_guard(std::string_view help_text) {
  bool sandbox = false;
  bool commands = false;
  std::string_view rest = help_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = base::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Option lines start with the option; descriptions that mention one do not.
    const auto names = [&](std::string_view option) {
      if (!line.starts_with(option)) return false;
      const std::string_view after = line.substr(option.size());
      return after.empty() || after.front() == ' ' || after.front() == '\t' || after.front() == '=' ||
             after.front() == '[';
    };
    sandbox = sandbox || names("--sandbox");
    commands = commands || names("--commands");
  }
  if (sandbox) return std::string("--sandbox");
  if (commands) return std::string("--commands=OFF");
  return std::nullopt;
}

// Returns a command ready for SQL, with the guard as its last option. A local client that cannot
// be guarded is an error and does not lead on to the container search. feeds_stdin matters only
// for a container, where docker has to be told to pass input on.
Result<SqlClient> guarded_mysql_client(const config::ZentrixConfig& config, bool feeds_stdin) {
  if (mysql_client_available()) {
    os::Command probe;
    probe.argv = {"mysql"};
    // The empty key stands for the local client and cannot clash with a container, whose name is
    // never empty.
    auto guard = guard_option("", std::move(probe), "on this machine");
    if (!guard) return fail(guard.error());
    auto argv = local_tool_argv("mysql", config);
    if (!argv) return fail(argv.error());
    SqlClient client{.command = {}, .local = true};
    client.command.argv = *std::move(argv);
    client.command.argv.push_back(*guard);
    set_mysql_pwd(client.command, config.mysql_password);
    return client;
  }
  auto container = find_mysql_container();
  if (!container) {
    return fail(
        AppError::mysql_connection("mysql client not found locally and no running MySQL Docker container found."));
  }
  os::Command probe;
  probe.argv = {"docker", "exec", *container, "mysql"};
  auto guard = guard_option(*container, std::move(probe), fmt::format("in container '{}'", *container));
  if (!guard) return fail(guard.error());
  SqlClient client{.command = container_tool_command(*container, "mysql", config, feeds_stdin), .local = false};
  client.command.argv.push_back(*guard);
  return client;
}

clients::MySqlOptions mysql_pool_from_config(const config::ZentrixConfig& config) {
  clients::MySqlOptions o;
  o.host = config.mysql_host;
  o.port = config.mysql_port;
  o.user = config.mysql_user;
  o.password = config.mysql_password;
  return o;
}

Status check_mysql_login(const config::ZentrixConfig& config) {
  clients::MySqlOptions o = mysql_pool_from_config(config);
  // A server that accepts the connection but never greets counts as down within the limit.
  o.connect_timeout = 10s;
  o.read_timeout = 10s;
  o.write_timeout = 10s;
  auto connection = clients::MySqlConnection::connect(o);
  if (!connection) return fail(connection.error());
  // A round trip shows that the server also answers queries after accepting the login.
  if (auto answered = connection->query("SELECT 1"); !answered) return fail(answered.error());
  return {};
}

bool test_mysql_connection(const config::ZentrixConfig& config) { return check_mysql_login(config).has_value(); }

// The mysql tools read MYSQL_PWD from the environment, which keeps the password out of the
// argument list that process listings show.
void set_mysql_pwd(os::Command& command, std::string_view password) {
  command.env.emplace_back("MYSQL_PWD", std::string(password));
}

bool mysql_login_works(const std::optional<std::string>& user, const std::string& password, std::uint16_t port) {
  if (!user) return false;
  config::ZentrixConfig server;
  // An address rather than "localhost", which the client on Unix would take as a request for the
  // local socket and so ignore the port.
  server.mysql_host = "127.0.0.1";
  server.mysql_port = port;
  server.mysql_user = *user;
  auto argv = local_tool_argv("mysql", server);
  if (!argv) return false;
  os::Command command;
  command.description = "Check the MySQL login";
  command.argv = *std::move(argv);
  command.argv.insert(command.argv.end(), {"-N", "-e", "SELECT 1"});
  set_mysql_pwd(command, password);
  command.timeout = std::chrono::seconds(30);
  const auto out = os::run_command(command);
  return out && out->success();
}

// The first answer stands until the process ends, a negative one included, so a client installed
// later is noticed only after a restart.
bool mysql_client_available() {
  static OnceCell<bool> cell;
  return cell.get([] {
    os::Command command;
    command.argv = {"mysql", "--version"};
    command.description = "Check the mysql client";
    command.timeout = kDockerTimeout;
    auto out = os::run_command(command);
    return out && out->success();
  });
}

// Searches from the most to the least specific: known names, then containers from the mysql image,
// then any running container whose name or image contains "mysql". The first hit wins, and no
// value means that none was found or docker could not be used.
std::optional<std::string> find_mysql_container() {
  for (std::string_view name : kMysqlContainerCandidates) {
    // The engine also takes a name as the start of a container's ID ("db" is hex): only a
    // container that has this name counts.
    auto out = run_docker({"inspect", "--format", "{{.Name}} {{.State.Running}}", std::string(name)});
    // Docker reports names with a leading slash, so a running container called "db" must print
    // exactly "/db true". A stopped one prints "false" and is passed over.
    if (out && out->success() && trimmed(out->stdout_text) == fmt::format("/{} true", name)) return std::string(name);
  }
  auto ancestor = run_docker({"ps", "--filter", "ancestor=mysql", "--format", "{{.Names}}"});
  if (!ancestor) return std::nullopt;
  if (ancestor->success()) {
    const std::string text = base::to_valid_utf8(ancestor->stdout_text);
    const std::string first = std::string(base::trim(text.substr(0, text.find('\n'))));
    if (!first.empty()) return first;
  }
  auto all = run_docker({"ps", "--format", "{{.Names}} {{.Image}}"});
  if (!all || !all->success()) return std::nullopt;
  const std::string text = base::to_valid_utf8(all->stdout_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = base::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The line holds both name and image, so either can match: "shop mysql/mysql-server:8.0"
    // yields "shop".
    if (base::lower(line).find("mysql") == std::string::npos) continue;
    return std::string(line.substr(0, line.find_first_of(base::kAsciiSpace)));
  }
  return std::nullopt;
}

// The long forms keep each value with its option: an empty "-h" or "-u" would take the
// next argument as its value.
Result<std::vector<std::string>> local_tool_argv(const std::string& program, const config::ZentrixConfig& config) {
  auto login = clients::tool_login_options(mysql_pool_from_config(config));
  if (!login) return fail(login.error());
  // --no-defaults has to stay first, so further options, such as the guard, are appended after
  // these.
  std::vector<std::string> argv{program, "--no-defaults", "--host=" + config.mysql_host,
                                "--port=" + std::to_string(config.mysql_port), "--user=" + config.mysql_user};
  argv.insert(argv.end(), login->begin(), login->end());
  return argv;
}

// Builds a docker exec command that runs the tool inside the container. No host or port is given,
// so the configured ones do not apply and the tool uses its own defaults there.
os::Command container_tool_command(const std::string& container, const std::string& tool,
                                   const config::ZentrixConfig& config, bool feeds_stdin) {
  os::Command command;
  command.argv = {"docker", "exec"};
  // Without -i docker does not forward standard input, and SQL piped to the command would never
  // reach the client.
  if (feeds_stdin) command.argv.push_back("-i");
  // -e with a bare name makes docker copy the value from its own environment, which set_mysql_pwd
  // fills below. Writing the value here would expose the password in the arguments.
  command.argv.insert(command.argv.end(), {"-e", "MYSQL_PWD", container, tool, "--user=" + config.mysql_user});
  set_mysql_pwd(command, config.mysql_password);
  return command;
}

}  // namespace zentrix::backup
