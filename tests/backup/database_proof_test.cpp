// The database port held by someone else's program while the hospital's server is down:
// every way the program logs in to the database refuses it, names it and sends it no
// password; and a listener that may not be doubted by its owner still gets no password in
// plain text.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "backup/dump.h"
#include "backup/mysql_access.h"
#include "backup/binlog.h"
#include "clients/mysql_client.h"
#include "infra/infra.h"
#include "os/subprocess.h"
#include "remote_shell/remote_shell.h"
#include "support/child_process.h"
#include "support/mariadb_server.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

constexpr std::uint16_t kPort = 3306;
constexpr const char* kPassword = test::MariaDbServer::kPassword;

void put_packet(int fd, unsigned char seq, const std::string& payload) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(payload.size() & 0xff);
  out[1] = static_cast<char>((payload.size() >> 8) & 0xff);
  out[2] = static_cast<char>((payload.size() >> 16) & 0xff);
  out[3] = static_cast<char>(seq);
  out += payload;
  (void)!::write(fd, out.data(), out.size());
}

// Reads what the client sends within a few seconds (it answers at once, or never).
std::string read_some(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return got;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() >= 4) {
      const std::size_t len = static_cast<unsigned char>(got[0]) | static_cast<unsigned char>(got[1]) << 8 |
                              static_cast<unsigned char>(got[2]) << 16;
      if (got.size() >= len + 4) return got;
    }
  }
}

// Greets as MariaDB and then asks the client to send its password as it is
// (mysql_clear_password). Everything the client sends goes to `record` (a pipe).
void serve_login(int c, int record) {
  const std::string salt = "abcdefghijklmnopqrst";
  std::string greeting;
  greeting += '\x0a';
  greeting += std::string("5.5.5-10.11.19-MariaDB") + '\0';
  greeting += std::string("\x07\x00\x00\x00", 4) + salt.substr(0, 8) + '\0';
  const unsigned caps = 0x000ff7ffu & ~0x800u;  // no TLS
  greeting += static_cast<char>(caps & 0xff);
  greeting += static_cast<char>((caps >> 8) & 0xff);
  greeting += '\x2d';
  greeting += std::string("\x02\x00", 2);
  greeting += static_cast<char>((caps >> 16) & 0xff);
  greeting += static_cast<char>((caps >> 24) & 0xff);
  greeting += '\x15';
  greeting += std::string(10, '\0');
  greeting += salt.substr(8) + '\0';
  greeting += std::string("mysql_native_password") + '\0';
  put_packet(c, 0, greeting);
  std::string seen = read_some(c);
  put_packet(c, 2, std::string("\xfe") + "mysql_clear_password" + '\0');
  seen += read_some(c);
  (void)!::write(record, seen.data(), seen.size());
}

// The fake on 127.0.0.1:3306 run by `uid`; what it received is read from `received()`.
class FakeDatabase {
 public:
  explicit FakeDatabase(unsigned uid) {
    EXPECT_EQ(::pipe2(pipe_.data(), O_CLOEXEC), 0);
    child_.emplace(test::listen_as_user(kPort, uid, [this](int c) { serve_login(c, pipe_[1]); }));
    EXPECT_TRUE(child_->started()) << "the fake server did not listen";
    ::close(pipe_[1]);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  }
  ~FakeDatabase() { ::close(pipe_[0]); }

  std::string received() {
    seen_ += test::drain_pipe(pipe_[0]);
    return seen_;
  }

 private:
  std::array<int, 2> pipe_{-1, -1};
  std::optional<test::ChildProcess> child_;
  std::string seen_;
};

config::ZentrixConfig fake_config() {
  config::ZentrixConfig config;
  test::configure_root_login(config, kPort);
  return config;
}

// Each way the program logs in to the database, as a step that fails or succeeds.
struct Door {
  const char* name;
  std::function<Status(const config::ZentrixConfig&)> run;
};

Status run_tool(const config::ZentrixConfig& config, const std::string& program, std::vector<std::string> rest) {
  auto argv = local_tool_argv(program, config);
  if (!argv) return fail(argv.error());
  os::Command command;
  command.description = "tool";
  command.argv = *std::move(argv);
  command.argv.insert(command.argv.end(), rest.begin(), rest.end());
  set_mysql_pwd(command, config.mysql_password);
  command.timeout = std::chrono::seconds(60);
  auto out = os::run_command(command);
  if (!out) return fail(out.error());
  if (!out->success()) return fail(AppError::mysql_connection(out->stderr_text));
  return {};
}

const std::vector<Door>& doors() {
  static const std::vector<Door> all = {
      {"login check (page, auth settings)", [](const auto& c) { return check_mysql_login(c); }},
      {"backup dump",
       [](const auto& c) -> Status {
         test::TempDir work;
         auto r = dump_databases("b1", c, BackupType::Full, work.path());
         if (!r) return fail(r.error());
         return {};
       }},
      {"binlog ship: server status",
       [](const auto& c) -> Status {
         auto r = show_master_status(mysql_pool_from_config(c));
         if (!r) return fail(r.error());
         return {};
       }},
      {"binlog ship: mysqlbinlog",
       [](const auto& c) { return run_tool(c, "mysqlbinlog", {"--read-from-remote-server", "mysql-bin.000001"}); }},
      {"restore and PITR replay: mysql client",
       [](const auto& c) -> Status {
         auto client = guarded_mysql_client(c, true);
         if (!client) return fail(client.error());
         auto out = os::run_command(client->command);
         if (!out) return fail(out.error());
         if (!out->success()) return fail(AppError::mysql_connection(out->stderr_text));
         return {};
       }},
      {"remote shell: mysqladmin",
       [](const auto& c) -> Status {
         test::TempBaseDir base;  // the shell's audit file
         auto r = remote_shell::run_shell_command("mysqladmin status", {}, remote_shell::database_target(c));
         if (!r) return fail(r.error());
         if (r->exit_code != 0) return fail(AppError::mysql_connection(r->stderr_text));
         return {};
       }},
      {"restore session", [](const auto& c) -> Status {
         auto r = clients::MySqlConnection::connect(mysql_pool_from_config(c));
         if (!r) return fail(r.error());
         return {};
       }},
  };
  return all;
}

TEST(DatabaseProof, AnotherUsersListenerIsNamedAndSentNothing) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  FakeDatabase fake(test::kNobody);
  for (const auto& door : doors()) {
    const Status result = door.run(fake_config());
    ASSERT_FALSE(result) << door.name;
    EXPECT_NE(result.error().message.find("Another program holds port 3306"), std::string::npos)
        << door.name << ": " << result.error().message;
    EXPECT_NE(result.error().message.find("of user nobody"), std::string::npos)
        << door.name << ": " << result.error().message;
  }
  // Health and the service listing: the port answers, but not the database.
  const auto facts = infra::database_facts(fake_config());
  EXPECT_FALSE(facts.answers);
  EXPECT_NE(facts.foreign_listener.find("of user nobody"), std::string::npos) << facts.foreign_listener;
  EXPECT_EQ(fake.received(), "") << "the other user's program was sent a login";
}

TEST(DatabaseProof, ALoginIsNeverSentAsPlainText) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  // Owned by root, this listener passes the owner check: the login methods alone must keep
  // the password from it.
  FakeDatabase fake(0);
  for (const auto& door : doors()) {
    const Status result = door.run(fake_config());
    EXPECT_FALSE(result) << door.name;
  }
  const std::string seen = fake.received();
  EXPECT_FALSE(seen.empty()) << "no client reached the fake";
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << "a client sent the password as it is";
}

TEST(DatabaseProof, RootSocketOnlyFromTrustedOwners) {
  // A socket file named like the server's, made by another user, is not the server's.
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string path = (dir.path() / "mysql.sock").string();
  const int code = test::run_as_nobody([&] {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1;
  });
  ZENTRIX_REQUIRE_HOST(code != 125, "needs root to act as nobody");
  ASSERT_EQ(code, 0);
  clients::MySqlOptions options;
  options.user = "root";
  options.password = kPassword;
  options.unix_socket = path;
  const auto connected = clients::MySqlConnection::connect(options);
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().message.find("belongs to user nobody"), std::string::npos) << connected.error().message;
}

}  // namespace
}  // namespace zentrix::backup
