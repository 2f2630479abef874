#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "backup/dump.h"
#include "backup/mysql_access.h"
#include "os/file.h"
#include "support/docker_peer.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToolsImage = "local/mysql-tools:1";

// A MySQL container stands for the database in every listing of the engine, and the
// container names looked for are fixed: the tests that touch either take turns.
os::InterProcessLock database_row_turn() {
  return os::InterProcessLock::acquire(fs::temp_directory_path() / "zentrix-test-database-row").value();
}

void copy_into(const fs::path& root, const fs::path& file) {
  const fs::path target = root / file.relative_path();
  fs::create_directories(target.parent_path());
  fs::copy_file(fs::canonical(file), target, fs::copy_options::overwrite_existing);
}

// An image holding busybox and this host's mariadb-dump and mariadb (as mysqldump and
// mysql) with the libraries they load: the MySQL tools of a database container.
void ensure_tools_image() {
  if (test::docker_cli({"image", "inspect", kToolsImage}).success()) return;
  test::TempDir root;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "tmp");
  fs::copy_file("/bin/busybox", root / "bin" / "busybox");
  for (const char* a : {"sh", "sleep"}) fs::create_symlink("busybox", root / "bin" / a);
  for (const char* tool : {"mariadb-dump", "mariadb"}) {
    const fs::path path = fs::path("/usr/bin") / tool;
    copy_into(root.path(), path);
    os::Command ldd;
    ldd.argv = {"ldd", path.string()};
    auto out = os::run_command(ldd);
    ASSERT_TRUE(out && out->success());
    static const std::regex lib(R"((/[^ ]+\.so[^ ]*))");
    std::istringstream lines(out->stdout_text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, lib)) copy_into(root.path(), m[1].str());
    }
  }
  fs::create_symlink("mariadb-dump", root / "usr" / "bin" / "mysqldump");
  fs::create_symlink("mariadb", root / "usr" / "bin" / "mysql");
  os::Pipeline import;
  import.description = "Import the MySQL tools image";
  import.stages = {{"tar", "-C", root.path().string(), "-c", "."}, {"docker", "import", "-", kToolsImage}};
  import.env = {{"DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST")}};
  auto done = os::run_pipeline(import);
  ASSERT_TRUE(done) << done.error().to_string();
  for (const auto& s : done->stages) ASSERT_EQ(s.exit_code, 0) << done->stderr_text;
}

class MysqlContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    ensure_tools_image();
    server = test::MariaDbServer::start();
    ASSERT_TRUE(server);
    server->configure(config);
  }

  // A container of the tools image with the server's socket where its tools look.
  void run_tools(const std::string& name, const std::string& image = kToolsImage) {
    test::docker_ok({"run", "-d", "--name", janitor.add(name), "--network", "none", "-v",
                     server->socket().string() + ":/run/mysqld/mysqld.sock", image, "sleep", "3600"});
  }

  os::InterProcessLock turn = database_row_turn();
  test::ContainerJanitor janitor;
  test::ScopedEnv docker_host{"DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST")};
  std::unique_ptr<test::MariaDbServer> server;
  config::ZentrixConfig config;
  test::TempDir work;
};

TEST_F(MysqlContainer, FindingTheContainer) {
  // A stopped "mysql" is passed over for the next running candidate.
  run_tools("mysql");
  test::docker_ok({"stop", "-t", "0", "mysql"});
  run_tools("zelv-db");
  EXPECT_EQ(find_mysql_container(), "zelv-db");
  test::docker_ok({"rm", "-f", "zelv-db"});

  // No candidate running: a container of an image named mysql.
  test::docker_ok({"tag", kToolsImage, "mysql:latest"});
  const std::string by_image = test::unique_name("-img");
  run_tools(by_image, "mysql:latest");
  EXPECT_EQ(find_mysql_container(), by_image);
  test::docker_ok({"rm", "-f", by_image});
  test::docker_ok({"rmi", "mysql:latest"});

  // Else a container whose name or image says MySQL in any case: its name.
  const std::string by_name = test::unique_name("-MySQL");
  run_tools(by_name);
  EXPECT_EQ(find_mysql_container(), by_name);

  // No docker at all: none.
  test::ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_EQ(find_mysql_container(), std::nullopt);
}

// The engine answers `inspect db` for a container whose ID starts with "db": such a
// container is no "db", and its name (which says MySQL) is what is found.
TEST(MysqlContainerName, AnIdStartingWithACandidateIsNotThatCandidate) {
  test::TempDir bin;
  test::write_text(bin / "docker", R"(#!/bin/sh
case "$*" in
  "inspect --format {{.Name}} {{.State.Running}} db") echo "/zxt-MySQL true" ;;
  "inspect --format {{.State.Running}} db") echo "true" ;;
  "inspect "*) echo "Error: No such object" >&2; exit 1 ;;
  "ps --format {{.Names}} {{.Image}}") echo "zxt-MySQL busybox" ;;
esac
)");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string());
  EXPECT_EQ(find_mysql_container(), "zxt-MySQL");
}

}  // namespace
}  // namespace zentrix::backup
