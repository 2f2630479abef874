#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "infra/prerequisites.h"
#include "os/environment.h"
#include "os/file.h"
#include "support/docker_peer.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::infra {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(Prerequisites, VersionWords) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"v2.24.5\n", "2.24.5"},
      {"2.24.5-desktop.1", "2.24.5"},
      {"Docker Compose version v2.27.0", "2.27.0"},
      {"docker-compose version 1.29.2, build 5becea4c", "1.29.2"},
      {"vV3.1", "3.1"},
      {"Vv3.1", std::nullopt},  // all "v", then all "V": a "v" after a "V" stays
      {"version 12 and 4.", "4."},
      {"no version here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_version(text), expected) << text;
  EXPECT_EQ(mysql_client_version("mysql  Ver 15.1 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)"), "10.11.19");
  EXPECT_EQ(mysql_client_version("mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)"), "8.0.36");
  EXPECT_EQ(mysql_client_version("mysql  Ver 8.4.0 Distrib"), "8.4.0");
}

// A folder of stand-in tools that is the whole PATH, and Docker aimed at `docker_host`.
struct FakeHost {
  test::TempDir bin;
  ScopedEnv path{"PATH", bin.path().string()};
  ScopedEnv host;
  explicit FakeHost(std::optional<std::string> docker_host) : host("DOCKER_HOST", std::move(docker_host)) {}
  void tool(const std::string& name, const std::string& body) {
    ASSERT_TRUE(os::write_file_atomic(bin / name, "#!/bin/sh\n" + body + "\n", 0755));
  }
};

std::string no_engine(const test::TempDir& dir) { return "unix://" + (dir / "none.sock").string(); }

TEST(Prerequisites, ComposeFromThePluginTheOldToolOrNeither) {
  struct Case {
    std::string docker, compose;
    bool installed;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"echo v2.24.5", "exit 1", true, "2.24.5"},
      {"echo 2.24.5-desktop.1", "", true, "2.24.5"},
      {"echo '  dev build  '", "", true, "dev build"},
      {"exit 1", "echo 'docker-compose version 1.29.2, build 5becea4c'", true, "1.29.2"},
      {"exit 1", "echo 'no number'", true, std::nullopt},
      {"exit 1", "exit 1", false, std::nullopt},
      {"", "", false, std::nullopt},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    FakeHost host(no_engine(dir));
    if (!c.docker.empty()) host.tool("docker", "[ \"$1 $2 $3\" = 'compose version --short' ] || exit 9\n" + c.docker);
    if (!c.compose.empty()) host.tool("docker-compose", "[ \"$1\" = --version ] || exit 9\n" + c.compose);
    const auto list = probe_prerequisites();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].name, "Docker Compose");
    EXPECT_EQ(list[1].installed, c.installed) << c.docker << " / " << c.compose;
    EXPECT_EQ(list[1].version, c.version) << c.docker << " / " << c.compose;
    // The engine is down: a docker program makes Docker installed and stopped. No client is found.
    EXPECT_EQ(list[0], (PrerequisiteStatus{"Docker", !c.docker.empty(), std::nullopt, std::nullopt, false, false}));
    EXPECT_EQ(list[2], (PrerequisiteStatus{"MySQL", false, std::nullopt, std::nullopt, true}));
  }
  FakeHost none(no_engine(dir));
  EXPECT_EQ(prerequisites_to_json(probe_prerequisites()).dump(),
            R"([{"name":"Docker","installed":false,"version":null,"required_version":null,"installable":false,"running":false,"detail":null},)"
            R"({"name":"Docker Compose","installed":false,"version":null,"required_version":null,"installable":false,"running":null,"detail":null},)"
            R"({"name":"MySQL","installed":false,"version":null,"required_version":null,"installable":true,"running":null,"detail":null}])");
}

// Not installed (no docker program) is told from installed and stopped (the program, and
// an engine whose socket is gone).
TEST(Prerequisites, DockerNotInstalledIsNotDockerStopped) {
  test::TempDir dir;
  for (const bool program : {false, true}) {
    FakeHost host(no_engine(dir));
    if (program) host.tool("docker", "exit 1");
    const auto docker = probe_prerequisites()[0];
    EXPECT_EQ(docker.installed, program);
    EXPECT_EQ(docker.running, false);
    EXPECT_EQ(installed_but_stopped(docker), program);
  }
}

// The real MariaDB client; port 3306 of a private network namespace with and without a
// listener.
TEST(Prerequisites, MySqlClientAndItsPort) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mysql"), "the MariaDB client is installed");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempDir dir;
  ScopedEnv host("DOCKER_HOST", no_engine(dir));
  auto mysql = probe_prerequisites()[2];
  ASSERT_TRUE(mysql.version);
  EXPECT_TRUE(mysql.version->starts_with("10.")) << *mysql.version;
  // Its programs are here and its server does not answer: installed and not running,
  // with what to do, and nothing to install.
  EXPECT_TRUE(mysql.installed);
  EXPECT_EQ(mysql.running, false);
  EXPECT_FALSE(mysql.installable);
  EXPECT_TRUE(installed_but_stopped(mysql));
  EXPECT_EQ(mysql.detail, mysql_not_answering_text("127.0.0.1", 3306));
  EXPECT_EQ(prerequisite_to_json(mysql).dump(),
            R"({"name":"MySQL","installed":true,"version":")" + *mysql.version +
                R"(","required_version":null,"installable":false,"running":false,"detail":"MySQL is installed but )"
                R"(does not answer on 127.0.0.1:3306. Start its service (systemctl start mariadb, or mysql), or correct )"
                R"(the MySQL host and port in the settings."})");

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3306);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  mysql = probe_prerequisites()[2];
  ::close(fd);
  EXPECT_TRUE(mysql.installed);
  EXPECT_EQ(mysql.running, true);
  EXPECT_EQ(mysql.detail, std::nullopt);
  EXPECT_FALSE(mysql.installable);
  EXPECT_TRUE(mysql.version->starts_with("10."));
}

// The database server is looked for where the configuration points: a MariaDB on another
// port than 3306 runs; the configured port without a server is installed and not running,
// whatever answers on 3306, and says where it looked.
TEST(Prerequisites, MySqlAnswersOnTheConfiguredPort) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mysql"), "the MariaDB client is installed");
  test::TempBaseDir base;
  test::TempDir dir;
  ScopedEnv host("DOCKER_HOST", no_engine(dir));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  struct Case {
    const char* what;
    bool listening;
  };
  for (const auto& c : {Case{"nothing on the configured port", false}, Case{"a server on the configured port", true}}) {
    SCOPED_TRACE(c.what);
    // Bound but not listening, the port refuses connections and no other program takes it.
    if (c.listening) ASSERT_EQ(::listen(fd, 4), 0);
    test::change_config([&](config::ZentrixConfig& config) {
      config.mysql_host = "127.0.0.1";
      config.mysql_port = port;
    });
    const auto mysql = probe_prerequisites()[2];
    EXPECT_TRUE(mysql.installed);
    EXPECT_EQ(mysql.running, c.listening);
    EXPECT_FALSE(mysql.installable);
    EXPECT_EQ(mysql.detail, c.listening ? std::nullopt : std::optional(mysql_not_answering_text("127.0.0.1", port)));
    EXPECT_TRUE(mysql.version);
  }
  ::close(fd);
}

TEST(Prerequisites, EngineVersionAndMySqlContainers) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  // Other tests add MySQL containers to the same engine: take turns with them.
  auto turn = os::InterProcessLock::acquire(fs::temp_directory_path() / "zentrix-test-database-row");
  ASSERT_TRUE(turn);
  test::ContainerJanitor janitor;
  const std::string repo = test::unique_name("repo");
  const std::string bb = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
  const auto docker_cli = os::find_on_path("docker");
  ASSERT_TRUE(docker_cli);
  FakeHost host(test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));  // the docker CLI, but no MySQL client
  fs::create_symlink(*docker_cli, host.bin / "docker");
  // The peer's CLI plugin shim runs the old docker-compose for "docker compose".
  ScopedEnv config("DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG"));
  for (const auto& [tag, version] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"8.0", "8.0"}, {"latest", std::nullopt}}) {
    const std::string image = repo + "/mysql:" + tag;
    test::docker_ok({"tag", bb, image});
    const std::string name = janitor.add(test::unique_name("mysql"));
    test::docker_ok({"create", "--network", "none", "--name", name, image, "true"});
    const auto list = probe_prerequisites();
    EXPECT_TRUE(list[0].installed);
    EXPECT_EQ(list[0].running, true);
    EXPECT_FALSE(installed_but_stopped(list[0]));
    EXPECT_TRUE(list[0].version && !list[0].version->empty());
    EXPECT_EQ(list[1], (PrerequisiteStatus{"Docker Compose", true, "1.29.2", std::nullopt, false}));
    EXPECT_EQ(list[2], (PrerequisiteStatus{"MySQL", true, version, std::nullopt, false})) << tag;
    test::docker_cli({"rm", "-f", name});
    test::docker_cli({"rmi", image});
  }
}

}  // namespace
}  // namespace zentrix::infra
