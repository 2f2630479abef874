/*
 * Turns a folder of MySQL or MariaDB programs into a running server with a root password, and
 * finds, queries or starts one that is already installed. configure_mysql_install drives the
 * set-up, and its steps meet in the folder's my.cnf, which the data initialiser, the systemd unit
 * and the detached start are all pointed at. Whether systemd runs the machine decides between a
 * unit and a detached process, and with it how the server is restarted. Steps return an optional
 * text, so `if (auto f = ...) return f;` stops at the first failure and hands its text on.
 */
#include "installer/mysql_setup.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "clients/mysql_client.h"
#include "installer/logger.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/net.h"
#include "os/paths.h"
#include "os/self.h"
#include "os/service_manager.h"
#include "releases/archive.h"

namespace zentrix::installer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Limits the creation of the data folder; the systemctl and version calls set shorter limits of
// their own.
constexpr std::chrono::minutes kToolTimeout{10};
constexpr std::chrono::seconds kServerStartWait{60};

// The error_code overload does not throw on a path that cannot be examined; it then counts as
// absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The server program of a folder: MariaDB's name first, since its packages keep the
// MySQL name only as a link.
std::optional<fs::path> server_program(const fs::path& folder) {
  for (const char* rel : {"bin/mariadbd", "sbin/mariadbd", "bin/mysqld"}) {
    if (os::is_executable_file(folder / rel)) return folder / rel;
  }
  return std::nullopt;
}

// MariaDB has no --initialize-insecure; its own script creates the data folder.
std::optional<fs::path> mariadb_install_db(const fs::path& folder) {
  for (const char* rel : {"bin/mariadb-install-db", "scripts/mariadb-install-db", "bin/mysql_install_db",
                          "scripts/mysql_install_db"}) {
    if (os::is_executable_file(folder / rel)) return folder / rel;
  }
  return std::nullopt;
}

std::optional<fs::path> client_program(const fs::path& folder) {
  for (const char* rel : {"bin/mysql", "bin/mariadb"}) {
    if (os::is_executable_file(folder / rel)) return folder / rel;
  }
  return std::nullopt;
}

// mysqld refuses to run as root unless told to; the server runs as whoever set it up.
std::string run_as_user() { return os::is_root() ? std::string("root") : os::env_or("USER", "mysql"); }

fs::path config_file(const fs::path& folder) { return folder / "my.cnf"; }

// Option files read a backslash as the start of an escape, so separators are written as "/".
std::string forward_slashes(const fs::path& p) { return p.generic_string(); }

// Replaces the whole file, so edits made by hand are lost. configure_mysql_install calls it twice,
// first for loopback and then for the final text.
Failure write_config_file(const fs::path& folder, bool loopback_only) {
  auto written = os::write_file_atomic(config_file(folder), mysql_config_text(folder, run_as_user(), loopback_only));
  if (!written) return fmt::format("write my.cnf: {}", written.error().to_string());
  return std::nullopt;
}

fs::path unit_dir() { return fs::path(os::env_or(kUnitDirEnv, "/etc/systemd/system")); }

// With Type=simple, systemctl returns before the server accepts connections, which is why callers
// follow a start with wait_for_server. Restart=on-failure leaves a server that was stopped cleanly
// down. The quotes let the folder contain spaces.
std::string unit_text(const fs::path& folder, const fs::path& server) {
  return fmt::format(R"([Unit]
Description=MySQL server of Zelv Zentrix ({folder})
After=network.target

[Service]
Type=simple
ExecStart="{server}" --defaults-file="{config}"
Restart=on-failure
LimitNOFILE=65535

[Install]
WantedBy=multi-user.target
)",
                     fmt::arg("folder", folder.string()), fmt::arg("server", server.string()),
                     fmt::arg("config", config_file(folder).string()));
}

// The description becomes the prefix of run_tool's failure text, as in "systemctl start: exit 5:
// ...".
os::Command systemctl(std::vector<std::string> args, std::string description) {
  os::Command c;
  c.description = std::move(description);
  c.argv = {"systemctl"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.timeout = 2min;
  return c;
}

// The unit of this folder, replacing an older one of the same name.
Failure install_unit(const fs::path& folder, const fs::path& server) {
  for (const auto& ch : folder.string()) {
    // systemd's own quoting has no escape for these inside ExecStart's quotes.
    if (ch == '"' || ch == '\\' || ch == '\n' || ch == '%') {
      return fmt::format("mysql service: the folder {} cannot be named in a unit file", folder.string());
    }
  }
  if (auto w = os::write_file_atomic(unit_dir() / kMysqlUnitName, unit_text(folder, server), 0644); !w) {
    return fmt::format("mysql service: {}", w.error().to_string());
  }
  // systemd keeps using the unit text it has loaded until told to reload, so this comes before the
  // unit is enabled or started. Enabling arranges the start at boot and does not start the server
  // now.
  if (auto f = run_tool(systemctl({"daemon-reload"}, "systemctl daemon-reload"))) return f;
  return run_tool(systemctl({"enable", std::string(kMysqlUnitName)}, "systemctl enable"));
}

// Success means the program was launched, not that the server came up; wait_for_server finds that
// out.
Failure start_detached_server(const fs::path& folder, const fs::path& server) {
  auto started = os::spawn_detached({server.string(), "--defaults-file=" + config_file(folder).string()});
  if (!started) return fmt::format("start mysqld: {}", started.error().to_string());
  return std::nullopt;
}

// Starts (or restarts) the folder's server in the way this machine runs services.
Failure start_server(const fs::path& folder, const fs::path& server, bool restart) {
  // `restart` matters under systemd alone. The detached branch launches a new process either way,
  // so the caller must have stopped the old one first.
  if (os::systemd_booted()) {
    return run_tool(systemctl({restart ? "restart" : "start", std::string(kMysqlUnitName)},
                              restart ? "systemctl restart" : "systemctl start"));
  }
  return start_detached_server(folder, server);
}

// Uses the address and port that mysql_port_open probes, so login goes to the listener the wait
// has seen.
clients::MySqlOptions root_options(const std::string& password) {
  clients::MySqlOptions o;
  o.host = "127.0.0.1";
  o.port = kMysqlPort;
  o.user = "root";
  o.password = password;
  o.connect_timeout = 10s;
  return o;
}

// Every root account gets the password over the client protocol, so that it never
// appears on a command line.
Failure set_root_password(const std::string& password) {
  // Logs in with an empty password, which is how initialise_data leaves root. It therefore has to
  // run before the password is set, and while the server listens on loopback.
  auto connection = clients::MySqlConnection::connect(root_options(""));
  if (!connection) return fmt::format("set root password: {}", connection.error().to_string());
  auto hosts = connection->query("SELECT Host FROM mysql.user WHERE User = 'root'");
  if (!hosts) return fmt::format("set root password: {}", hosts.error().to_string());
  const std::string literal = connection->quote_literal(password);
  for (const auto& row : hosts->rows) {
    const std::string account = fmt::format("'root'@{}", connection->quote_literal(row.text(0)));
    if (auto st = connection->execute(fmt::format("ALTER USER {} IDENTIFIED BY {}", account, literal)); !st) {
      return fmt::format("set root password: {}", st.error().to_string());
    }
  }
  if (auto st = connection->execute("FLUSH PRIVILEGES"); !st) {
    return fmt::format("set root password: {}", st.error().to_string());
  }
  return std::nullopt;
}

// Stops the detached server through the protocol (SHUTDOWN), which needs no signal and
// no process of ours, and waits for the port to close.
Failure stop_detached_server(const std::string& password) {
  // The password must be the one set_root_password has just stored; the empty one no longer opens
  // the account.
  auto connection = clients::MySqlConnection::connect(root_options(password));
  if (!connection) return fmt::format("restart mysqld: {}", connection.error().to_string());
  if (auto st = connection->execute("SHUTDOWN"); !st) return fmt::format("restart mysqld: {}", st.error().to_string());
  // The probe is inverted: it succeeds once nothing answers. A new server started earlier could
  // not bind the port the old one still holds.
  if (!wait_for_port([] { return !mysql_port_open(); }, kServerStartWait)) {
    return "restart mysqld: the server did not stop within 60s";
  }
  return std::nullopt;
}

// The 60s in the text is written out by hand, as in stop_detached_server, and has to follow
// kServerStartWait when that changes.
Failure wait_for_server() {
  if (!wait_for_mysql_port(kServerStartWait)) {
    return "MySQL service started but nothing is accepting on 3306 after 60s";
  }
  return std::nullopt;
}

Failure initialise_data(const fs::path& folder, const fs::path& server) {
  // The server accepts --defaults-file only as its first option, so both command lines below put
  // it directly after the program.
  const std::string defaults = "--defaults-file=" + config_file(folder).string();
  os::Command init;
  init.timeout = kToolTimeout;
  init.working_dir = folder;
  if (auto script = mariadb_install_db(folder)) {
    init.description = "mariadb-install-db";
    // The "normal" method creates a root that logs in with a password, initially empty. MariaDB's
    // socket method would tie root to the system user and refuse the TCP login in
    // set_root_password.
    init.argv = {script->string(), defaults, "--basedir=" + folder.string(),
                 "--auth-root-authentication-method=normal", "--skip-test-db"};
  } else {
    init.description = "mysqld --initialize-insecure";
    // Leaves root without a password. Plain --initialize would generate a random one, and
    // set_root_password could not log in.
    init.argv = {server.string(), defaults, "--initialize-insecure"};
  }
  return run_tool(init);
}

// Despite the name, the whole text is kept, inner line breaks included; just its ends are trimmed.
std::string last_line_words(std::string_view text) { return std::string(base::trim(text)); }

}  // namespace

fs::path mysql_program_root() { return fs::path(os::env_or(kProgramRootEnv, "/usr/local")); }
fs::path mysql_archive_destination() { return mysql_program_root() / "mysql"; }
fs::path profile_snippet_path() { return fs::path(os::env_or(kProfileDirEnv, "/etc/profile.d")) / "zelv-mysql.sh"; }

Failure run_tool(const os::Command& command) {
  auto out = os::run_command(command);
  if (!out) return fmt::format("{}: could not run: {}", command.description, out.error().message);
  if (out->success()) return std::nullopt;
  // The timeout is tested first, so a tool that ran out of time reads as -1 even if a signal ended
  // it. Other signals follow the shell's convention: signal 9 gives 128 + 9 = 137.
  const int code = out->timed_out ? -1 : (out->signal != 0 ? 128 + out->signal : out->exit_code);
  // Tools may print bytes in any encoding; they are made valid UTF-8 before entering a text that
  // is shown or logged.
  return fmt::format("{}: exit {}: {} {}", command.description, code,
                     last_line_words(base::to_valid_utf8(out->stdout_text)),
                     last_line_words(base::to_valid_utf8(out->stderr_text)));
}

// Says that something accepts connections, not that it is our server or even MySQL.
bool mysql_port_open() { return os::tcp_connect_time("127.0.0.1", kMysqlPort, 800ms).has_value(); }

bool wait_for_port(const std::function<bool()>& probe, std::chrono::milliseconds deadline,
                   std::chrono::milliseconds pause) {
  // A steady clock keeps the wait right when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (probe()) return true;
    // Checked after the probe, so even a zero deadline probes once. The last pause may overrun:
    // with 60s, 700ms and instant probes, the one at 59.5s is followed by a final one at 60.2s.
    if (std::chrono::steady_clock::now() - start >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

bool wait_for_mysql_port(std::chrono::seconds deadline) { return wait_for_port(&mysql_port_open, deadline); }

Failure extract_mysql_zip(const fs::path& archive, const fs::path& destination) {
  if (auto made = os::create_dirs(destination); !made) {
    return fmt::format("create {}: {}", destination.string(), made.error().to_string());
  }
  // Without its top folder, a member such as "server/bin/mysqld" lands at bin/mysqld under the
  // destination, where server_program looks for it.
  auto unpacked = releases::extract_archive(archive, destination, {},
                                            releases::MemberRules{.strip_top_folder = true, .skip_escaping = true});
  if (!unpacked) return fmt::format("extract {}: {}", archive.filename().string(), unpacked.error().to_string());
  return std::nullopt;
}

std::string mysql_config_text(const fs::path& folder, std::string_view run_as, bool loopback_only) {
  const std::string base = forward_slashes(folder);
  std::string text = fmt::format("[mysqld]\nbasedir={0}\ndatadir={0}/data\nport={1}\n", base, kMysqlPort);
  // The socket and pid file live in the data folder, which the server owns; its temporary
  // tables stay out of a /tmp that cleaners sweep.
  text += fmt::format("socket={0}/data/mysqld.sock\npid-file={0}/data/mysqld.pid\ntmpdir={0}/tmp\nuser={1}\n", base,
                      run_as);
  // Has to come before the [client] header, since an option belongs to the group above it. Without
  // this line the server falls back to its default, which is to listen on all interfaces.
  if (loopback_only) text += "bind-address=127.0.0.1\n";
  // Clients that read this file find the server through the same port and socket.
  text += fmt::format("[client]\nport={}\nsocket={}/data/mysqld.sock\n", kMysqlPort, base);
  return text;
}

Failure refuse_when_port_taken() {
  if (!mysql_port_open()) return std::nullopt;
  return fmt::format("Another database server already answers on 127.0.0.1:{}. A new MySQL cannot take its port: "
                     "stop that server, or connect to it as an existing database instead.",
                     kMysqlPort);
}

Failure configure_mysql_install(const fs::path& folder, const std::string& root_password) {
  const auto server = server_program(folder);
  if (!server) return fmt::format("mysqld not found under {}", (folder / "bin").string());
  // Every later step talks to whatever answers on the port: it would set the root
  // password of someone else's server and then shut it down.
  if (auto f = refuse_when_port_taken()) return f;
  // my.cnf names this folder as tmpdir, and the server does not start when it is missing. The data
  // folder is deliberately not created here, because its absence is what triggers initialisation
  // below.
  if (auto made = os::create_dirs(folder / "tmp", 0700); !made) {
    return fmt::format("create {}: {}", (folder / "tmp").string(), made.error().to_string());
  }
  if (auto f = write_config_file(folder, true)) return f;
  // An existing data folder is kept as it is, so running the set-up again does not wipe databases.
  if (!path_exists(folder / "data")) {
    if (auto f = initialise_data(folder, *server)) return f;
  }
  const bool systemd = os::systemd_booted();
  if (systemd) {
    if (auto f = install_unit(folder, *server)) return f;
  }
  // Under systemd even the first start is a "restart": "start" does nothing to a unit that is
  // already active, while "restart" also starts a stopped one, so the my.cnf just written is read.
  if (auto f = start_server(folder, *server, systemd)) return f;
  if (auto f = wait_for_server()) return f;
  if (auto f = set_root_password(root_password)) return f;

  // With the password set the server may listen where the configuration says.
  if (auto f = write_config_file(folder, false)) return f;
  // A detached server has no manager to restart it, so it is shut down here and launched again
  // below. systemctl does both in one command.
  if (!systemd) {
    if (auto f = stop_detached_server(root_password)) return f;
  }
  if (auto f = start_server(folder, *server, systemd)) return f;
  return wait_for_server();
}

std::optional<fs::path> find_mysql_install_dir() {
  std::error_code ec;
  std::vector<fs::path> candidates;
  // A missing or unreadable root sets ec and ends the loop, which gives no candidates instead of
  // an exception. An error midway keeps what was found so far.
  for (fs::directory_iterator it(mysql_program_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("mysql")) continue;
    if (os::is_executable_file(it->path() / "bin" / "mysqld") || os::is_executable_file(it->path() / "bin" / "mariadbd")) {
      candidates.push_back(it->path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Directory order is unspecified, so the smallest path is taken to make the answer repeatable.
  // The comparison is by text, not by version: "mysql-10" comes before "mysql-8".
  return *std::min_element(candidates.begin(), candidates.end());
}

// Splits the output into words, drops those up to "Distrib" if it occurs, and takes the first
// dotted number. "mysql Ver 15.1 Distrib 10.11.6-MariaDB" leaves "10.11.6-MariaDB" and gives
// "10.11.6"; "mysql Ver 8.0.36 for Linux" gives "8.0.36".
std::optional<std::string> mysql_version_from_output(std::string_view output) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t begin = output.find_first_not_of(" \t\r\n", start);
    if (begin == std::string_view::npos) break;
    std::size_t end = output.find_first_of(" \t\r\n", begin);
    if (end == std::string_view::npos) end = output.size();
    words.push_back(output.substr(begin, end - begin));
    start = end;
  }
  // MariaDB's client names its own protocol version first; the server release follows "Distrib".
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "Distrib") {
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  auto version_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  for (std::string_view word : words) {
    const std::size_t first = word.find_first_of("0123456789.");
    if (first == std::string_view::npos) continue;
    std::size_t end = first;
    while (end < word.size() && version_char(word[end])) ++end;
    // Looks at the first run of digits and dots in the word. "x86_64" yields "86", which has no
    // dot and is passed over.
    const std::string_view run = word.substr(first, end - first);
    if (run.find('.') != std::string_view::npos && run.front() != '.') return std::string(run);
  }
  return std::nullopt;
}

std::optional<std::string> installed_mysql_version() {
  const auto folder = find_mysql_install_dir();
  if (!folder) return std::nullopt;
  const auto client = client_program(*folder);
  if (!client) return std::nullopt;
  os::Command version;
  version.description = "mysql --version";
  version.argv = {client->string(), "--version"};
  version.timeout = 30s;
  auto out = os::run_command(version);
  // A client that cannot run, times out or fails counts as an unknown version, just like a missing
  // one.
  if (!out || !out->success()) return std::nullopt;
  return mysql_version_from_output(out->stdout_text);
}

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Gives one folder one spelling, so "/opt/bin//" and "/opt/bin" produce the same snippet line. A
// lone "/" stays.
std::string without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// The shell line appends the folder unless PATH has it. Colons around PATH make the match cover
// whole entries, first and last included, so /opt/bin2 does not pass for /opt/bin.
// path_snippet_with recognises a listed folder by this exact text, so a changed format would no
// longer match the lines in existing snippets.
std::string path_line(const fs::path& dir) {
  const std::string q = shell_quote(without_trailing_slash(dir.string()));
  return fmt::format("case \":$PATH:\" in *:{0}:*) ;; *) PATH=\"$PATH:\"{0} ;; esac", q);
}

constexpr std::string_view kSnippetHead =
    "# MySQL's tools for login shells, kept by zelv-zentrix.\n";

}  // namespace

std::string path_snippet_with(std::string_view current, const fs::path& dir) {
  const std::string line = path_line(dir);
  std::string body;
  std::size_t start = 0;
  while (start < current.size()) {
    std::size_t end = current.find('\n', start);
    if (end == std::string_view::npos) end = current.size();
    const std::string_view l = current.substr(start, end - start);
    start = end + 1;
    // Returning the text untouched lets add_to_machine_path see that there is nothing to write.
    if (l == line) return std::string(current);
    // Keeps the lines of folders added earlier and drops the rest; the heading and the export are
    // written afresh. Adding B to a snippet with A gives heading, A, B, export.
    if (l.starts_with("case ")) body += std::string(l) + "\n";
  }
  return fmt::format("{}{}{}\nexport PATH\n", kSnippetHead, body, line);
}

void add_to_machine_path(const fs::path& dir) {
  const fs::path snippet = profile_snippet_path();
  std::string current;
  if (path_exists(snippet)) {
    auto text = os::read_file(snippet);
    // Treating an unreadable snippet as empty would overwrite the folders it lists.
    if (!text) {
      logger()->warn("MySQL: {} left unchanged: {}", snippet.string(), text.error().to_string());
      return;
    }
    current = std::move(*text);
  }
  const std::string next = path_snippet_with(current, dir);
  if (next == current) return;
  // Mode 0644 lets the login shells of other users read the snippet. A failure is logged and not
  // returned, so the caller carries on without the PATH entry.
  if (auto w = os::write_file_atomic(snippet, next, 0644); !w) {
    logger()->warn("MySQL: could not write {}: {}", snippet.string(), w.error().to_string());
  }
}

// Returns without waiting for the port, so a caller that needs the server has to wait with
// wait_for_mysql_port.
void start_existing_mysql(const fs::path& folder, const std::optional<std::string>& service) {
  if (service) {
    auto out = os::run_command(os::host_service_command(*service, "start"));
    if (!out || !out->success()) logger()->warn("MySQL: start of service {} failed", *service);
    // No fallback to a detached start when the service fails, as that could leave a second server
    // competing for the same data.
    return;
  }
  const auto server = server_program(folder);
  // Without a my.cnf in the folder there is nothing to start the server from, and the call ends
  // silently.
  if (!server || !path_exists(config_file(folder))) return;
  if (auto f = start_detached_server(folder, *server)) logger()->warn("MySQL: {}", *f);
}

}  // namespace zentrix::installer
