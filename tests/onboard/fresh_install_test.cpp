/*
 * Checks the fresh install at two levels: its helper functions directly, and the whole wizard
 * through a driver program on a pseudo-terminal. HostTools puts logging scripts named apt-get,
 * apt-cache and systemctl first on PATH, and FreshRun turns a scenario into the driver's arguments
 * and environment. A wizard test waits for a text on the screen, sends keys, lets the session
 * finish, and then reads the screen, the tool log and the saved settings. The driver is a separate
 * process, so a test shares state with it through files, environment variables and the MariaDB
 * server. Settings and database accounts must therefore be prepared before the driver starts.
 */
#include "onboard/fresh_install.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/pty_session.h"
#include "support/test_env.h"

namespace zentrix::onboard {
namespace {

namespace fs = std::filesystem;
using test::PtySession;
using test::strip_escapes;

// apt-get, apt-cache and systemctl of a test: each call is logged with its arguments and
// DEBIAN_FRONTEND; ZX_FAIL_<what> makes one kind of call fail, ZX_APT_CANDIDATES names
// the packages `apt-cache policy` shows a candidate for.
constexpr const char* kHostTool = R"(#!/bin/sh
tool=$(basename "$0")
echo "$tool $* [$DEBIAN_FRONTEND]" >> "$ZX_TOOL_LOG"
case "$tool $1" in
  "apt-get update") [ -n "$ZX_FAIL_UPDATE" ] && { echo "E: no network" >&2; exit 100; } ;;
  "apt-get install") [ -n "$ZX_FAIL_INSTALL" ] && { printf 'first\nsecond\nthird\nlast\n' >&2; exit 100; } ;;
  "apt-cache policy")
    for p in $ZX_APT_CANDIDATES; do
      [ "$p" = "$2" ] && printf '%s:\n  Installed: (none)\n  Candidate: 1.0-1\n' "$2"
    done ;;
  "systemctl enable") [ -n "$ZX_FAIL_ENABLE" ] && { echo "Failed to enable unit: Unit docker.service not found." >&2; exit 1; } ;;
esac
exit 0
)";

// One script is installed under three names and tells from `$0` which tool it plays. `dir` must
// stay declared before `log`, because members are initialised in declaration order and `log` is
// built from `dir`.
struct HostTools {
  test::TempDir dir;
  fs::path log = dir / "calls.log";
  HostTools() {
    fs::create_directories(dir / "bin");
    for (const char* tool : {"apt-get", "apt-cache", "systemctl"}) {
      test::write_text(dir / "bin" / tool, kHostTool);
      // Without the execute bit a PATH search would pass over these files and could reach the
      // host's real apt-get or systemctl further along.
      fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
    }
    // The log exists from the start, so a run that calls no tool still leaves a file to read, and
    // `calls()` yields an empty text for it.
    test::write_text(log, "");
  }
  // The scripts' folder comes first so that their names win. The rest of PATH stays behind it
  // because the scripts themselves need `basename`, and the driver may need other programs.
  [[nodiscard]] std::string path_value() const { return (dir / "bin").string() + ":" + std::getenv("PATH"); }
  [[nodiscard]] std::string calls() const { return test::read_text(log); }
  // The calls that install or enable something (finishing may ask systemctl about the daemon).
  [[nodiscard]] std::string changes() const {
    std::string out;
    std::string text = calls();
    for (std::size_t at = 0; at < text.size();) {
      // On a last line without a newline `end` is npos, and `end - at` is still at least the
      // length that remains, so `substr` cuts at the end of the text and the line is kept.
      const auto end = text.find('\n', at);
      const auto line = text.substr(at, end - at);
      // Lookups such as `apt-cache policy` and a plain `systemctl start` are left out. A test that
      // expects a start has to search `calls()` instead.
      if (line.starts_with("apt-get") || line.starts_with("systemctl enable")) out += line + "\n";
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
};

// A newline at the end adds no empty entry: four lines ending in one give "last | third | second",
// with "first" dropped as the fourth from the end. With fewer than three lines, those there are
// get joined, and empty input gives empty text.
TEST(LastLinesReversed, LastThreeLastFirst) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"only\n", "only"},
      {"a\nb", "b | a"},
      {"first\nsecond\nthird\nlast\n", "last | third | second"},
  };
  for (const auto& [text, joined] : cases) EXPECT_EQ(last_lines_reversed(text), joined) << text;
}

// An empty policy output and a candidate of "(none)" both mean that apt cannot install the
// package. The answer then picks the package set, and for MySQL also the unit name, which has to
// match the server chosen: `mysql` for mysql-server, `mariadb` for mariadb-server.
TEST(PackageChoice, PreferredPackagesOnlyWhereAptHasThem) {
  const std::vector<std::pair<std::string, bool>> policies{
      {"", false},
      {"docker-compose-v2:\n  Installed: (none)\n  Candidate: 2.20.2+ds1-0ubuntu1\n  Version table:\n", true},
      {"mysql-server:\n  Installed: (none)\n  Candidate: (none)\n", false},
  };
  for (const auto& [output, has] : policies) EXPECT_EQ(apt_policy_has_candidate(output), has) << output;

  EXPECT_EQ(docker_packages(true).packages, (std::vector<std::string>{"docker.io", "docker-compose-v2"}));
  EXPECT_EQ(docker_packages(false).packages, (std::vector<std::string>{"docker.io", "docker-compose"}));
  const auto mysql = mysql_packages(true);
  EXPECT_EQ(mysql.packages, (std::vector<std::string>{"mysql-server", "mysql-client"}));
  EXPECT_EQ(mysql.unit, "mysql");
  const auto mariadb = mysql_packages(false);
  EXPECT_EQ(mariadb.packages, (std::vector<std::string>{"mariadb-server", "mariadb-client"}));
  EXPECT_EQ(mariadb.unit, "mariadb");
}

// The match is exact and case-sensitive, so "docker" does not find "Docker". A name that is not in
// the list gives the same answer as one listed with `installed` false.
TEST(PrerequisiteInstalled, NameMustMatchAndBeInstalled) {
  const std::vector<infra::PrerequisiteStatus> found{{.name = "Docker", .installed = true},
                                                     {.name = "Docker Compose", .installed = false}};
  EXPECT_TRUE(prerequisite_installed(found, "Docker"));
  EXPECT_FALSE(prerequisite_installed(found, "Docker Compose"));
  EXPECT_FALSE(prerequisite_installed(found, "docker"));
  EXPECT_FALSE(prerequisite_installed(found, "MySQL"));
}

TEST(HostCommands, NonInteractiveRunsAndTheirFailureTexts) {
  HostTools tools;
  // PATH and the log path hold for the whole test, while each ZX_FAIL_ switch sits in its own
  // block, so that one forced failure does not reach the calls after it.
  test::ScopedEnv path("PATH", tools.path_value());
  test::ScopedEnv log("ZX_TOOL_LOG", tools.log.string());
  {
    // A failing index update is not the install's business.
    test::ScopedEnv fail("ZX_FAIL_UPDATE", "1");
    EXPECT_TRUE(apt_install("Installing Docker", {"docker.io", "docker-compose"}).has_value());
  }
  // The script logs before it decides to fail, so the failed update shows up too. The whole log is
  // compared, which is why this check comes before the later calls add lines. The test does not
  // set DEBIAN_FRONTEND itself, so the value in brackets comes from the code that runs the
  // command.
  EXPECT_EQ(tools.calls(),
            "apt-get update -qq [noninteractive]\n"
            "apt-get install -y -qq docker.io docker-compose [noninteractive]\n");
  {
    test::ScopedEnv fail("ZX_FAIL_INSTALL", "1");
    // The script writes four lines to stderr and exits with 100. The error is the step's label
    // followed by the last three lines, newest first, so the line most likely to hold the cause is
    // read first.
    EXPECT_EQ(apt_install("Installing Docker", {"docker.io"}).error(), "Installing Docker failed: last | third | second");
  }
  {
    test::ScopedEnv fail("ZX_FAIL_ENABLE", "1");
    // Here the message opens with the full command line in backticks rather than a label, so the
    // reader can run the same command by hand.
    EXPECT_EQ(run_step_command("systemctl", {"enable", "--now", "docker"}).error(),
              "`systemctl enable --now docker` failed: Failed to enable unit: Unit docker.service not found.");
  }
  // The same command succeeds once the switch is gone, so the error above came from the tool's
  // exit status and not from its arguments.
  EXPECT_TRUE(run_step_command("systemctl", {"enable", "--now", "docker"}).has_value());
  // A program that is not on PATH must come back as an error that names it. The ASSERT ends the
  // test before `error()` is read from a result that holds a value.
  const auto missing = run_noninteractive("no-such-program-here", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("no-such-program-here"), std::string::npos) << missing.error();
}

TEST(ConfigureLocalDomain, WritesTheHostsFileOrSaysWhy) {
  test::TempDir dir;
  const auto hosts = dir / "hosts";
  test::write_text(hosts, "127.0.0.1 localhost\n");
  // Points the function at a file in the temporary folder, so that the machine's own hosts file is
  // not the one changed.
  test::ScopedEnv env("ZENTRIX_HOSTS_FILE", hosts.string());
  ASSERT_TRUE(configure_local_domain("KLH01").has_value());
  // The hospital code is lower-cased for the host name: "KLH01" becomes klh01.zelv.local.
  EXPECT_NE(test::read_text(hosts).find("klh01.zelv.local"), std::string::npos) << test::read_text(hosts);
  // The parent folder does not exist, so opening the file fails even for root, whom a read-only
  // permission bit would not stop.
  test::ScopedEnv gone("ZENTRIX_HOSTS_FILE", (dir / "no-folder" / "hosts").string());
  const auto failed = configure_local_domain("KLH01");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("hosts file: ")) << failed.error();
}

// The account logs in over TCP and over the socket with `password`.
::testing::AssertionResult account_logs_in(const test::MariaDbServer& server, const std::string& password) {
  clients::MySqlOptions tcp;
  tcp.port = server.port();
  tcp.user = std::string(kServiceAccount);
  tcp.password = password;
  auto over_tcp = clients::MySqlConnection::connect(tcp);
  if (!over_tcp) return ::testing::AssertionFailure() << "TCP: " << over_tcp.error().to_string();
  clients::MySqlOptions socket = tcp;
  // With the host "localhost" the MySQL client library uses the Unix socket instead of TCP, so the
  // name matters here as much as the socket path.
  socket.host = "localhost";
  socket.unix_socket = server.socket();
  auto over_socket = clients::MySqlConnection::connect(socket);
  if (!over_socket) return ::testing::AssertionFailure() << "socket: " << over_socket.error().to_string();
  return ::testing::AssertionSuccess();
}

TEST(ServiceAccount, CreatedForBothHostsAndRepasswordedOnARerun) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  const auto server = test::MariaDbServer::start(false, false);
  ASSERT_TRUE(server);
  // Root gets in through the socket on this server, so the calls below pass `std::nullopt` for the
  // root password.
  const MySqlRootAccess access{.socket = server->socket(), .port = server->port()};
  ASSERT_TRUE(check_mysql_root_login({"SELECT 1"}, std::nullopt, access).has_value());

  // A quote in the password stays inside the literal.
  const std::string first = "it's-a \\ test";
  // The password holds a single quote and one backslash. Unescaped in SQL, the quote would end the
  // literal and the backslash would start an escape sequence, so a login with the very same text
  // shows that both arrived unchanged.
  ASSERT_TRUE(create_service_account(first, std::nullopt, access).has_value());
  EXPECT_TRUE(account_logs_in(*server, first));
  const std::string second = config::random_password(kServiceAccountPasswordLength);
  // The account exists by now, so a second call has to replace its password rather than fail or
  // leave it alone. The two checks after it show that the new password works and the first one no
  // longer does.
  ASSERT_TRUE(create_service_account(second, std::nullopt, access).has_value());
  EXPECT_TRUE(account_logs_in(*server, second));
  EXPECT_FALSE(account_logs_in(*server, first));

  auto root = clients::MySqlConnection::connect(
      {.host = "localhost", .user = "root", .unix_socket = server->socket()});
  ASSERT_TRUE(root.has_value());
  auto hosts = root->query("SELECT Host FROM mysql.user WHERE User = 'zelv' ORDER BY Host");
  ASSERT_TRUE(hosts.has_value());
  ASSERT_EQ(hosts->rows.size(), 2u);
  EXPECT_EQ(hosts->rows[0].text(0), "127.0.0.1");
  EXPECT_EQ(hosts->rows[1].text(0), "localhost");
}

TEST(ServiceAccount, RootPasswordGoesOverTcp) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  const auto server = test::MariaDbServer::start(false);
  ASSERT_TRUE(server);
  // The socket path leads nowhere, so a login that succeeds below must have gone over TCP with the
  // password.
  const MySqlRootAccess access{.socket = "/nonexistent/mysqld.sock", .port = server->port()};
  const auto wrong = check_mysql_root_login({"SELECT 1"}, "not-the-password", access);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("Access denied"), std::string::npos) << wrong.error();
  EXPECT_TRUE(check_mysql_root_login({"SELECT 1"}, test::MariaDbServer::kPassword, access).has_value());
  // The check runs its statements after the login. The first one passes here and the second is
  // refused by the server, and its message must reach the caller, so a correct password alone does
  // not make the check succeed.
  const auto refused = check_mysql_root_login({"SELECT 1", "SELECT * FROM no_such_schema.t"}, test::MariaDbServer::kPassword, access);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("no_such_schema"), std::string::npos) << refused.error();
  ASSERT_TRUE(create_service_account("Pw2345678", test::MariaDbServer::kPassword, access).has_value());
  EXPECT_TRUE(account_logs_in(*server, "Pw2345678"));
}

// One run of the fresh install through the driver on a pseudo-terminal.
struct FreshRun {
  // Not owned, so the server must outlive the run. When it is null, `start` passes a socket path
  // that does not exist together with `port`, which gives the wizard no database to reach.
  const test::MariaDbServer* server = nullptr;
  // What the driver reports about Docker: the tests use "installed", "no-compose", "stopped" and
  // "none". `mysql_service` is likewise the name of the service found, or "-" when there is none.
  std::string docker = "installed";
  std::string mysql_service = "mariadb";
  // Positions in the list of steps, counted from 1 and written as text: {"4", "5"} makes "Pull
  // Docker images" and "Start services" fail.
  std::vector<std::string> failing_steps;
  test::EnvList env;
  std::uint16_t port = 1;  // without a server

  std::unique_ptr<PtySession> start(const HostTools& tools) const {
    // The driver takes its arguments by position: scenario, socket, port, Docker state, MySQL
    // service. Failing steps come last because their number varies.
    std::vector<std::string> argv{test::onboard_driver_path(), "fresh",
                                  server ? server->socket().string() : "/nonexistent/mysqld.sock",
                                  std::to_string(server ? server->port() : port), docker, mysql_service};
    argv.insert(argv.end(), failing_steps.begin(), failing_steps.end());
    test::EnvList all{{"TERM", "xterm"}, {"NO_COLOR", "1"}, {"PATH", tools.path_value()}, {"ZX_TOOL_LOG", tools.log.string()}};
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<PtySession>(argv, all);
  }
};

// Sets both fields on every call, so a call without an argument also clears a data path stored
// earlier. The tests call it after creating their TempBaseDir and before starting the driver,
// which reads the saved settings.
void set_hospital(const std::optional<std::string>& data_path = std::nullopt) {
  test::change_config([&](config::ZentrixConfig& c) {
    c.hospital_code = "KLH01";
    c.zelv_data_path = data_path;
  });
}

// The order counts twice: the rerun test looks for each label after the one before it, and
// `failing_steps` refers to these positions.
std::vector<std::string> fresh_step_labels() {
  return {"Check prerequisites",       "Create MySQL databases",    "Generate configuration files",
          "Pull Docker images",        "Start services",            "Health check",
          "Configure local domain (zelv.local)", "Seed database & templates", "Initialize roles & users",
          "Configure backups",         "Install and start the daemon", "Configure HTTPS (TLS)"};
}

// A statement as root over the socket, as a packaged server lets the system's root in.
void root_over_socket(const test::MariaDbServer& server, const std::string& sql) {
  // A failed ASSERT in a helper like this leaves only the helper. The test is marked as failed,
  // but the calling code goes on.
  auto root = clients::MySqlConnection::connect({.host = "localhost", .user = "root", .unix_socket = server.socket()});
  ASSERT_TRUE(root.has_value()) << root.error().to_string();
  ASSERT_TRUE(root->execute(sql).has_value()) << sql;
}

// A rerun keeps the account's stored password while it works (the running services use
// it) and sets and stores a new one when it no longer does.
TEST(InstallFresh, SocketRootAsksNoPasswordRunsTheStepsAndARerunKeepsAWorkingPassword) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  const auto server = test::MariaDbServer::start(false, false);
  ASSERT_TRUE(server);
  test::TempBaseDir base;
  HostTools tools;
  set_hospital();
  const FreshRun run{.server = server.get()};
  const std::string generated = "  ✔ MySQL account 'zelv' ready (password generated, stored in zentrix.toml)\n";
  const std::string kept = "  ✔ MySQL account 'zelv' ready (its stored password still works and is kept)\n";

  std::string previous;
  // The rounds share one server, one settings folder and one tool log, so each begins with what
  // the last one left. Round 0 creates the account, round 1 finds its stored password working, and
  // round 2 finds it changed and must set another.
  for (int round = 0; round < 3; ++round) {
    if (round == 1) set_hospital("/srv/zelv-data");
    // Someone changed the account's password behind the settings' back.
    if (round == 2) root_over_socket(*server, "ALTER USER 'zelv'@'127.0.0.1' IDENTIFIED BY 'changed-elsewhere'");
    auto session = run.start(tools);
    ASSERT_TRUE(session->wait_for("Server IP")) << session->screen();
    session->send("\r");
    EXPECT_EQ(session->finish(), 0) << session->screen();
    const auto text = strip_escapes(session->screen());
    EXPECT_EQ(text.find("root password"), std::string::npos) << text;
    const std::string answers = "  ✔ MySQL is installed and answers on 127.0.0.1:" + std::to_string(server->port()) + "\n";
    for (const std::string& line : {std::string("  Prerequisites\n"), std::string("  ✔ Docker and Docker Compose are installed\n"),
                                    answers, round == 1 ? kept : generated, std::string("  Installing\n"),
                                    std::string("  Pulling images can take 10+ minutes on a slow connection.\n\n"),
                                    std::string("Setup complete"), std::string("result ok")}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Each search starts where the previous label was found, so a step that ran too early is
    // reported as missing instead of being accepted out of order.
    std::size_t at = 0;
    for (const auto& label : fresh_step_labels()) {
      const auto ran = text.find("ran " + label + "\n", at);
      ASSERT_NE(ran, std::string::npos) << label << " in order\n" << text;
      at = ran;
    }
    // The log grows over all rounds, so this also confirms that no earlier round installed or
    // enabled anything.
    EXPECT_EQ(tools.changes(), "");

    const auto saved = config::load_config();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->mysql_user, "zelv");
    EXPECT_EQ(saved->mysql_host, "127.0.0.1");
    EXPECT_EQ(saved->mysql_port, server->port());
    EXPECT_EQ(saved->mysql_password.size(), kServiceAccountPasswordLength);
    EXPECT_EQ(saved->mysql_password.find_first_not_of(config::kPasswordAlphabet), std::string::npos);
    EXPECT_EQ(saved->deployment_mode, config::DeploymentMode::Docker);
    // Round 0 starts with no path stored and the install fills one in. Round 1 stores another
    // beforehand, and it has to survive that install as well as the next.
    EXPECT_EQ(saved->zelv_data_path, round == 0 ? "/home/zelv/data" : "/srv/zelv-data");
    EXPECT_EQ(saved->server_ip, "192.168.1.20");
    EXPECT_TRUE(saved->setup_completed);
    EXPECT_TRUE(account_logs_in(*server, saved->mysql_password));
    if (round == 1) EXPECT_EQ(saved->mysql_password, previous);
    if (round == 2) EXPECT_NE(saved->mysql_password, previous);
    previous = saved->mysql_password;
  }
}

// Over a finished install, and on a first run, the wizard is stopped at the address
// question (end of input, Ctrl-C, kill -9): the account still logs in with the stored
// password, and the account line came only after the password was stored.
TEST(InstallFresh, StoppedAtTheAddressQuestionLeavesTheStoredPasswordWorking) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  const auto server = test::MariaDbServer::start(false, false);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    bool finished_install;  // a first run otherwise
    std::string stop;       // sent at the question; empty: the driver is killed
  };
  const Case cases[] = {
      {"rerun, end of input", true, "\x04"},   {"rerun, Ctrl-C", true, "\x03"},
      {"rerun, killed", true, ""},             {"first run, Ctrl-C", false, "\x03"},
      {"first run, killed", false, ""},
  };
  // Settings and tool log are new for every case, but the server is shared, so the account from
  // the case before has to be dropped. IF EXISTS covers the first case, which has none yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempBaseDir base;
    HostTools tools;
    set_hospital();
    root_over_socket(*server, "DROP USER IF EXISTS 'zelv'@'localhost', 'zelv'@'127.0.0.1'");
    const FreshRun run{.server = server.get()};
    std::string stored_before;
    // One complete install comes first, so that the run being stopped is a rerun with a known
    // password to compare against.
    if (c.finished_install) {
      auto first = run.start(tools);
      ASSERT_TRUE(first->wait_for("Server IP")) << first->screen();
      first->send("\r");
      ASSERT_EQ(first->finish(), 0) << first->screen();
      stored_before = config::load_config()->mysql_password;
    }
    auto session = run.start(tools);
    ASSERT_TRUE(session->wait_for("Server IP")) << session->screen();
    if (c.stop.empty()) {
      // SIGKILL leaves the driver no chance to tidy up, so whatever the checks below find must
      // have been on disk before the question was shown. The exit status is not compared, as the
      // process did not choose it.
      session->signal(SIGKILL);
      session->finish();
    } else {
      session->send(c.stop);
      EXPECT_EQ(session->finish(), 1) << session->screen();
    }
    const auto saved = config::load_config();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->mysql_user, "zelv");
    EXPECT_EQ(saved->mysql_password.size(), kServiceAccountPasswordLength);
    EXPECT_TRUE(account_logs_in(*server, saved->mysql_password));
    if (c.finished_install) {
      EXPECT_EQ(saved->mysql_password, stored_before);
      // Stopping a rerun must not undo the mark left by the finished install, while a first run
      // that was stopped must not gain it.
      EXPECT_TRUE(saved->setup_completed);
    } else {
      EXPECT_FALSE(saved->setup_completed);
    }
  }
}

// zentrix.toml cannot be written (here its lock cannot be taken, as on a full disk the file
// cannot be replaced): the account keeps the password it had, which whatever uses it (the
// services' env files) still logs in with, and the wizard says why it stopped.
TEST(InstallFresh, ASettingsFileThatCannotBeWrittenLeavesTheAccountAsItWas) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  const auto server = test::MariaDbServer::start(false, false);
  ASSERT_TRUE(server);
  test::TempBaseDir base;
  HostTools tools;
  set_hospital();
  // With another user in the settings there is no stored zelv login to keep, so the wizard has to
  // set a new password and therefore has to save it.
  test::change_config([](config::ZentrixConfig& c) { c.mysql_user = "someone-else"; });
  root_over_socket(*server, "DROP USER IF EXISTS 'zelv'@'localhost', 'zelv'@'127.0.0.1'");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    root_over_socket(*server, fmt::format("CREATE USER 'zelv'@'{}' IDENTIFIED BY 'in-the-env-files'", host));
  }
  // Taken after the last change the test makes itself, so the comparison at the end shows whether
  // the wizard altered even one character.
  const std::string stored = test::config_file_text();
  // A directory in the lock file's place cannot be opened for writing, not even by root. An
  // existing lock file has to go first, because `create_directory` does not replace a regular
  // file.
  fs::remove(config::config_path().string() + ".lock");
  fs::create_directory(config::config_path().string() + ".lock");
  const FreshRun run{.server = server.get()};
  auto session = run.start(tools);
  EXPECT_EQ(session->finish(), 1) << session->screen();
  const auto text = strip_escapes(session->screen());
  EXPECT_NE(text.find("Couldn't save the 'zelv' MySQL account's login in zentrix.toml: "), std::string::npos) << text;
  EXPECT_NE(text.find("The account was not changed."), std::string::npos) << text;
  EXPECT_EQ(test::config_file_text(), stored);
  EXPECT_TRUE(account_logs_in(*server, "in-the-env-files"));
}

// MySQL's service exists and nothing answers where the settings point: no root password
// is asked for; the wizard offers to start it and says when it still does not answer.
TEST(InstallFresh, MySqlThatDoesNotAnswerIsStartedNotTakenForAWrongPassword) {
  test::TempBaseDir base;
  set_hospital();
  struct Case {
    const char* name;
    std::string service;  // "-": none, MySQL is installed first
    std::string answer;
    bool comes_up;  // something starts listening once `systemctl start` ran
    std::string result;
  };
  const std::string silent =
      "still does not answer on 127.0.0.1:{port}. If it listens on another address or port, set mysql_host and "
      "mysql_port in zentrix.toml, then run the setup again.";
  const Case cases[] = {
      {"start declined", "mariadb", "n", false, "result error MySQL must answer on 127.0.0.1:{port} for a Zelv install."},
      {"started, still silent", "mariadb", "y", false, "result error MySQL ('mariadb') " + silent},
      {"started, answers", "mariadb", "y", true, "result error Input cancelled (end of input)"},
      // A server just installed that does not answer where the settings point.
      {"installed, silent", "-", "y", false, "result error MySQL ('mariadb') " + silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostTools tools;
    const std::uint16_t port = test::free_tcp_port();
    // The wait is long where a listener is going to appear, so that a slow machine does not run
    // out of time, and half a second where nothing will, so that those cases end soon.
    FreshRun run{.mysql_service = c.service, .env = {{"ZX_MYSQL_START_WAIT_MS", c.comes_up ? "20000" : "500"}}};
    run.port = port;
    auto session = run.start(tools);
    const std::string question =
        c.service == "-" ? std::string("MySQL isn't installed. Install MariaDB now (apt: mariadb-server)?")
                         : "MySQL is installed but does not answer on 127.0.0.1:" + std::to_string(port) +
                               ". Start it now (systemctl start mariadb)?";
    ASSERT_TRUE(session->wait_for(question)) << session->screen();
    session->send(c.answer);
    std::optional<test::SilentListener> listener;
    if (c.comes_up) {
      // The port opens only once the log shows the start command, so the wizard sees it come alive
      // the way a started service would. The listener is declared outside this block so that it
      // keeps listening until the driver has finished.
      ASSERT_TRUE(test::wait_until([&] { return tools.calls().find("systemctl start mariadb") != std::string::npos; }));
      listener.emplace(port);
      ASSERT_TRUE(session->wait_for("MySQL root password ›")) << session->screen();
      session->send("\x04");
    }
    EXPECT_EQ(session->finish(), 1) << session->screen();
    const auto text = strip_escapes(session->screen());
    std::string result = c.result;
    // The port is picked anew for each case, so the expected text carries a "{port}" mark of six
    // characters. Results without the mark, such as the cancelled one, stay as they are.
    if (const auto at = result.find("{port}"); at != std::string::npos) result.replace(at, 6, std::to_string(port));
    EXPECT_NE(text.find(result + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("✔ MySQL is installed and answers"), std::string::npos) << text;
    EXPECT_EQ(text.find("✔ MySQL installed"), std::string::npos) << text;
    EXPECT_EQ(text.find("That password didn't work"), std::string::npos) << text;
    EXPECT_EQ(text.find("✔ MySQL started") != std::string::npos, c.comes_up) << text;
    if (c.comes_up) EXPECT_NE(text.find("  ✔ MySQL started (127.0.0.1:" + std::to_string(port) + ")\n"), std::string::npos) << text;
    const bool started = tools.calls().find("systemctl start mariadb") != std::string::npos;
    // `systemctl start` belongs to the case of an installed service and a yes. In the "-" case the
    // yes agrees to an installation, so no separate start may show up in the log.
    EXPECT_EQ(started, c.service != "-" && c.answer == "y") << tools.calls();
  }
}

TEST(RootLogin, RefusedIsToldFromUnreachable) {
  // The decision rests on the error text alone. A refused login is worth asking for another
  // password, whereas a connection that failed or broke off says nothing about the password.
  const std::pair<std::string, bool> cases[] = {
      {"Access denied for user 'root'@'localhost' (using password: YES)", true},
      {"Can't connect to server on '127.0.0.1' (111)", false},
      {"Lost connection to server at 'handshake: reading initial communication packet', system error: 104", false},
  };
  for (const auto& [text, refused] : cases) EXPECT_EQ(login_refused(text), refused) << text;

  config::ZentrixConfig settings;
  settings.mysql_host = "localhost";
  settings.mysql_port = 3307;
  const auto access = root_access_for(settings);
  EXPECT_EQ(access.host, "127.0.0.1");
  EXPECT_EQ(access.port, 3307);
  settings.mysql_host = "10.1.2.3";
  EXPECT_EQ(root_access_for(settings).host, "10.1.2.3");
}

TEST(InstallFresh, RootPasswordThreeTriesThenSkipAndStopAtSteps) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  const auto server = test::MariaDbServer::start(false);
  ASSERT_TRUE(server);
  test::TempBaseDir base;
  HostTools tools;
  set_hospital();
  constexpr std::string_view wrong_line = "  ✖ That password didn't work.\n";

  {
    const FreshRun run{.server = server.get()};
    auto session = run.start(tools);
    for (std::size_t i = 1; i <= 3; ++i) {
      // Earlier prompts stay in the captured screen, so waiting for the text alone would succeed
      // at once on the second try. Counting up to the i-th prompt makes sure the new question is
      // there before the keys are sent.
      ASSERT_TRUE(session->wait_for_nth("MySQL root password ›", i)) << session->screen();
      session->send("wrong\r");
    }
    EXPECT_EQ(session->finish(), 1) << session->screen();
    const auto text = strip_escapes(session->screen());
    EXPECT_NE(text.find("  MySQL's root account needs a password on this server.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("result error Couldn't log in to MySQL as root.\n"), std::string::npos) << text;
    std::size_t lines = 0;
    for (auto at = text.find(wrong_line); at != std::string::npos; at = text.find(wrong_line, at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << text;
    // Neither the typed passwords nor anything of them is shown.
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
  }
  {
    // "Pull Docker images" and "Start services" fail: skip the first, stop at the second.
    const FreshRun run{.server = server.get(), .failing_steps = {"4", "5"}};
    auto session = run.start(tools);
    ASSERT_TRUE(session->wait_for_nth("MySQL root password ›", 1)) << session->screen();
    session->send("wrong\r");
    ASSERT_TRUE(session->wait_for_nth("MySQL root password ›", 2)) << session->screen();
    session->send(std::string(test::MariaDbServer::kPassword) + "\r");
    ASSERT_TRUE(session->wait_for("Server IP")) << session->screen();
    session->send("10.0.0.7\r");
    // Both failures offer the same "Stop setup" entry, so the wait ties it to the step that has
    // just failed. Otherwise the second wait could be met by the first menu.
    ASSERT_TRUE(session->wait_for_after("✖ Pull Docker images", "Stop setup")) << session->screen();
    // Each "j" moves the menu's selection down by one and Enter takes it: one step reaches skip,
    // two steps reach stop.
    session->send("j\r");
    ASSERT_TRUE(session->wait_for_after("✖ Start services", "Stop setup")) << session->screen();
    session->send("jj\r");
    EXPECT_EQ(session->finish(), 1) << session->screen();
    const auto text = strip_escapes(session->screen());
    EXPECT_NE(text.find(wrong_line), std::string::npos) << text;
    // The first and the last occurrence are at the same place, so the line was shown exactly once,
    // for the one wrong password.
    EXPECT_EQ(text.find(wrong_line), text.rfind(wrong_line)) << text;
    EXPECT_NE(text.find("ran Start services\n"), std::string::npos) << text;
    EXPECT_NE(text.find("result error Stopped at \"Start services\".\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ran Health check"), std::string::npos) << text;
    EXPECT_EQ(text.find("Setup complete"), std::string::npos) << text;

    // Saved before the steps; a stop leaves it, but the setup is not complete.
    const auto saved = config::load_config();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->server_ip, "10.0.0.7");
    EXPECT_EQ(saved->mysql_user, "zelv");
    EXPECT_FALSE(saved->setup_completed);
    EXPECT_TRUE(account_logs_in(*server, saved->mysql_password));
  }
}

TEST(InstallFresh, MissingPrerequisitesAreInstalledOnlyWithConsent) {
  struct Case {
    std::string name;
    std::string docker, mysql_service;
    test::EnvList env;
    std::vector<std::string> answers;  // one per yes/no question, in order
    std::string result;
    // Compared in full with `changes()`, so order, arguments and the absence of further calls all
    // count. An empty string means that nothing was installed or enabled. `shown` lists only
    // fragments that must appear somewhere on the screen.
    std::string changes;
    std::vector<std::string> shown;
  };
  const std::string ni = " [noninteractive]\n";
  // The "1 s" follows from ZX_DOCKER_START_WAIT_MS being 1000 in the cases that use this text, so
  // the two have to change together.
  const std::string silent =
      "`systemctl enable --now docker` ran, but the Docker engine did not answer within 1 s. `systemctl status docker` "
      "says why; run the setup again once it runs.";
  // Answers are single keys: "y", "n", or Enter for the default, which is yes. With
  // ZX_APT_CANDIDATES unset, apt-cache prints no candidate and the wizard falls back to
  // docker-compose and MariaDB. Naming docker-compose-v2 and mysql-server there switches both
  // choices.
  const std::vector<Case> cases{
      {"compose missing, declined", "no-compose", "mariadb", {}, {"n"},
       "result error Docker is required for a Zelv install.", "",
       {"Docker isn't installed. Install it now (apt: docker.io + docker-compose)?"}},
      {"both installed from Debian's packages", "none", "-", {}, {"\r", "\r"},
       "result error Input cancelled (end of input)",
       "apt-get update -qq" + ni + "apt-get install -y -qq docker.io docker-compose" + ni +
           "systemctl enable --now docker" + ni + "apt-get update -qq" + ni +
           "apt-get install -y -qq mariadb-server mariadb-client" + ni + "systemctl enable --now mariadb" + ni,
       {"  ✔ Docker installed\n", "MySQL isn't installed. Install MariaDB now (apt: mariadb-server)?", "  ✔ MySQL installed\n"}},
      {"the preferred packages where apt has them", "no-compose", "-",
       {{"ZX_APT_CANDIDATES", "docker-compose-v2 mysql-server"}}, {"y", "y"},
       "result error Input cancelled (end of input)",
       "apt-get update -qq" + ni + "apt-get install -y -qq docker.io docker-compose-v2" + ni +
           "systemctl enable --now docker" + ni + "apt-get update -qq" + ni +
           "apt-get install -y -qq mysql-server mysql-client" + ni + "systemctl enable --now mysql" + ni,
       {"(apt: docker.io + docker-compose-v2)?", "MySQL isn't installed. Install MySQL 8 now (apt: mysql-server)?"}},
      {"MySQL declined", "installed", "-", {}, {"n"}, "result error MySQL is required for a Zelv install.", "",
       {"  ✔ Docker and Docker Compose are installed\n"}},
      // Installed with its engine stopped: started, never installed again.
      {"stopped Docker is started", "stopped", "mariadb", {}, {"\r"}, "result error Input cancelled (end of input)",
       "systemctl enable --now docker" + ni,
       {"Docker is installed but not running. Start it now (systemctl enable --now docker)?", "  ✔ Docker started\n"}},
      {"stopped Docker, start declined", "stopped", "mariadb", {}, {"n"},
       "result error Docker must be running for a Zelv install.", "", {}},
      {"stopped Docker that does not start", "stopped", "mariadb", {{"ZX_FAIL_ENABLE", "1"}}, {"y"},
       "result error `systemctl enable --now docker` failed: Failed to enable unit: Unit docker.service not found.",
       "systemctl enable --now docker" + ni, {}},
      // Started or installed, the engine must answer before either is said done.
      {"stopped Docker whose engine stays silent", "stopped", "mariadb",
       {{"ZX_DOCKER_SILENT", "1"}, {"ZX_DOCKER_START_WAIT_MS", "1000"}}, {"y"},
       "result error " + silent, "systemctl enable --now docker" + ni, {}},
      {"installed Docker whose engine stays silent", "none", "mariadb",
       {{"ZX_DOCKER_SILENT", "1"}, {"ZX_DOCKER_START_WAIT_MS", "1000"}}, {"y"},
       "result error " + silent,
       "apt-get update -qq" + ni + "apt-get install -y -qq docker.io docker-compose" + ni + "systemctl enable --now docker" + ni,
       {}},
      {"install fails", "none", "mariadb", {{"ZX_FAIL_INSTALL", "1"}, {"ZX_FAIL_UPDATE", "1"}}, {"\r"},
       "result error Installing Docker failed: last | third | second",
       "apt-get update -qq" + ni + "apt-get install -y -qq docker.io docker-compose" + ni, {}},
      {"enabling fails", "none", "mariadb", {{"ZX_FAIL_ENABLE", "1"}}, {"\r"},
       "result error `systemctl enable --now docker` failed: Failed to enable unit: Unit docker.service not found.",
       "apt-get update -qq" + ni + "apt-get install -y -qq docker.io docker-compose" + ni + "systemctl enable --now docker" + ni,
       {}},
  };
  // Where the installs go through, the root login needs a server; end of input at the
  // address question then ends the flow before any step.
  std::unique_ptr<test::MariaDbServer> server;
  if (test::peer_env("ZENTRIX_TEST_MYSQL_TEMPLATE")) server = test::MariaDbServer::start(false, false);
  for (const auto& c : cases) {
    // A case that ends in "Input cancelled" got past the prerequisites to the root login, and so
    // needs a real server. Without one it is skipped on a developer's machine but counts as a
    // failure in CI. The other cases stop earlier and run either way.
    const bool reaches_mysql = c.result.find("Input cancelled") != std::string::npos;
    if (reaches_mysql && !server) {
      if (test::in_ci()) ADD_FAILURE() << c.name << ": no MariaDB";
      continue;
    }
    test::TempBaseDir base;
    HostTools tools;
    set_hospital();
    FreshRun run{.server = server.get(), .docker = c.docker, .mysql_service = c.mysql_service, .env = c.env};
    auto session = run.start(tools);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      // All questions end in the same "(Y/n) ›", so the count tells the next one from those
      // already answered: answer 0 waits for the first, answer 1 for the second.
      ASSERT_TRUE(session->wait_for_nth("(Y/n) ›", i + 1)) << c.name << "\n" << session->screen();
      session->send(c.answers[i]);
    }
    if (reaches_mysql) {
      ASSERT_TRUE(session->wait_for("Server IP")) << c.name << "\n" << session->screen();
      session->send("\x04");
    }
    EXPECT_EQ(session->finish(), 1) << c.name << "\n" << session->screen();
    const auto text = strip_escapes(session->screen());
    EXPECT_NE(text.find(c.result + "\n"), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(tools.changes(), c.changes) << c.name;
    for (const auto& shown : c.shown) EXPECT_NE(text.find(shown), std::string::npos) << c.name << ": " << shown << "\n" << text;
  }
}

// The usual data folder lies in the zelv account's home: where that user owns it, the
// install stores the deployment's data folder instead of one the save would refuse.
TEST(FreshDataPath, AFolderInAUsersHomeGivesWayToTheDeploymentsDataFolder) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make a user's folder");
  test::TempDir dir;
  const fs::path fallback = dir / "zelv-data";
  test::ScopedEnv data_dir("ZENTRIX_DATA_DIR", fallback.string());
  fs::create_directories(dir / "root-home" / "zelv");
  fs::create_directories(dir / "user-home" / "zelv");
  // Gives the folder to a user other than root, which only root may do. The one under root-home
  // keeps the test's own user, root, as its owner.
  ASSERT_EQ(::chown((dir / "user-home" / "zelv").c_str(), 65534, 65534), 0);
  struct Case {
    fs::path preferred;
    fs::path stored;
  };
  // The owner of the existing folder above decides, not whether the path exists. A root-owned
  // folder keeps the preferred path, and so does a parent that is still missing, while the folder
  // handed to another user leads to ZENTRIX_DATA_DIR.
  const Case cases[] = {
      {dir / "root-home" / "zelv" / "data", dir / "root-home" / "zelv" / "data"},
      {dir / "root-home" / "missing" / "data", dir / "root-home" / "missing" / "data"},
      {dir / "user-home" / "zelv" / "data", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fresh_data_path(c.preferred.string()), c.stored.string()) << c.preferred;
  }
}

}  // namespace
}  // namespace zentrix::onboard
