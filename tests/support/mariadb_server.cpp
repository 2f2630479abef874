/*
 * Runs a private mariadbd for a test, on a copy of a prepared data folder with its own socket,
 * port and logs. start spawns it, polls until root can log in over the socket and sets the
 * password if asked; from then on clients use TCP with options(), and the configure functions put
 * the same login into the program's configuration. Whichever way start returns, the object's
 * destructor ends a server that is still running.
 */
#include "support/mariadb_server.h"
#include "support/test_env.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zentrix::test {

namespace fs = std::filesystem;

namespace {

// Binding to port 0 lets the system choose; the number is read back and the socket closed so that
// the server can take it. Returns 0 when that fails.
std::uint16_t spare_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::unique_ptr<MariaDbServer> MariaDbServer::start(bool binary_log, bool root_password,
                                                    const std::vector<std::string>& options) {
  auto template_dir = peer_env("ZENTRIX_TEST_MYSQL_TEMPLATE");
  if (!template_dir) {
    ADD_FAILURE() << "ZENTRIX_TEST_MYSQL_TEMPLATE is not set";
    return nullptr;
  }
  std::unique_ptr<MariaDbServer> s(new MariaDbServer());
  const fs::path data = s->dir_ / "data";
  std::error_code ec;
  fs::copy(*template_dir, data, fs::copy_options::recursive, ec);
  if (ec) {
    ADD_FAILURE() << "copy of the data folder: " << ec.message();
    return nullptr;
  }
  fs::create_directories(s->dir_ / "binlog");
  // A starting server deletes every "#sql" temporary file in its tmpdir: with a shared /tmp it
  // would pull the temporary tables from under the servers of tests running beside it.
  fs::create_directories(s->dir_ / "tmp");
  s->socket_ = s->dir_ / "sock";
  // The spare port is free when it is picked, but a process beside the test may take it
  // before the server binds it: a server that ends on "Address already in use" is started
  // again on another port.
  const auto spawn_server = [&]() -> bool {
    s->port_ = spare_port();
    // mariadbd accepts --no-defaults only as its first option; it keeps the host's option files
    // out of the test.
    std::vector<std::string> args = {"mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + data.string(),
                                     "--port=" + std::to_string(s->port_),
                                     "--bind-address=127.0.0.1",
                                     "--socket=" + s->socket_.string(),
                                     "--pid-file=" + (s->dir_ / "pid").string(),
                                     "--log-error=" + (s->dir_ / "error.log").string(),
                                     "--tmpdir=" + (s->dir_ / "tmp").string(),
                                     "--skip-name-resolve"};
    if (binary_log) {
      args.insert(args.end(), {"--log-bin=" + (s->dir_ / "binlog" / "mysql-bin").string(), "--server-id=1",
                               "--binlog-format=ROW"});
    }
    // mariadbd refuses to run as root unless told so by name.
    if (::geteuid() == 0) args.push_back("--user=root");
    // Last, because a later option overrides an earlier one, so a test can change the settings
    // above.
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Its notes go to error.log; nothing into the test's own output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, "mariadbd", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start mariadbd";
      return false;
    }
    s->pid_ = pid;
    return true;
  };
  if (!spawn_server()) return nullptr;
  int port_retries = 3;

  clients::MySqlOptions root;
  root.user = "root";
  root.host = "localhost";  // with 127.0.0.1 the library would take TCP whatever the socket
  root.unix_socket = s->socket_;
  std::string last_error;
  // 300 rounds of 100 ms give about 30 s plus the time of the connects; restarts use up the same
  // rounds.
  for (int i = 0; i < 300; ++i) {
    auto c = clients::MySqlConnection::connect(root);
    if (!c) last_error = c.error().to_string();
    if (c) {
      if (!root_password) return s;
      // The accounts for the socket and for TCP are separate. Names are not resolved, so a TCP
      // login is matched as 127.0.0.1.
      for (const char* host : {"localhost", "127.0.0.1"}) {
        auto set = c->execute(std::string("ALTER USER root@'") + host + "' IDENTIFIED BY '" + kPassword + "'");
        if (!set) ADD_FAILURE() << set.error().to_string();
      }
      return s;
    }
    int status = 0;
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      // The process is reaped and its pid may be reused, so the destructor must not signal it.
      s->pid_ = -1;
      // Three retries allow four starts in all; an exit for which the log shows no port clash ends
      // the wait at once.
      if (port_retries-- > 0 && read_text(s->error_log()).find("Address already in use") != std::string::npos) {
        if (!spawn_server()) return nullptr;
        continue;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "mariadbd did not come up (" << last_error << "): " << read_text(s->dir_ / "error.log");
  return nullptr;
}

MariaDbServer::~MariaDbServer() {
  // Also a guard for kill: a pid of -1 or 0 would signal a whole set of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to about 10 s (200 times 50 ms) for an orderly shutdown before SIGKILL; waitpid also reaps
  // the process.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Fits a server started with root_password, as the password is always filled in.
clients::MySqlOptions MariaDbServer::options() const {
  clients::MySqlOptions o;
  o.host = "127.0.0.1";
  o.port = port_;
  o.user = "root";
  o.password = kPassword;
  return o;
}

void configure_root_login(config::ZentrixConfig& config, std::uint16_t port) {
  config.mysql_host = "127.0.0.1";
  config.mysql_port = port;
  config.mysql_user = "root";
  config.mysql_password = MariaDbServer::kPassword;
}

void MariaDbServer::configure(config::ZentrixConfig& config) const { configure_root_login(config, port_); }

void MariaDbServer::configure_for_hospital() const {
  change_config([&](config::ZentrixConfig& c) {
    configure(c);
    c.hospital_code = "H1";
  });
}

void MariaDbServer::configure_with_lan_binlogs(const std::filesystem::path& lan) const {
  configure_for_hospital();
  change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.binlog_enabled = true;
    c.lan.path = lan.string();
  });
}

// Each call opens its own connection, so session settings do not carry over. A failed ASSERT ends
// only this function; the caller goes on.
void MariaDbServer::exec(const std::string& sql) const {
  auto c = clients::MySqlConnection::connect(options());
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  auto done = c->execute(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().to_string();
}

std::string MariaDbServer::stop_time_between(const std::string& before, const std::string& after) const {
  exec(before);
  // The 1.1 s gaps keep the three moments in different whole seconds: a first statement at
  // 10:00:00.9 gives a stop time near 10:00:02.0 and a second statement near 10:00:03.1.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string stop = local_now_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  exec(after);
  return stop;
}

void MariaDbTest::SetUp() {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  server = MariaDbServer::start();
  // A fatal failure in SetUp keeps the test body from running, so tests can use server without a
  // null check.
  ASSERT_TRUE(server);
}

}  // namespace zentrix::test
