/*
 * Covers the setup steps that look for prerequisites and create the service databases. The pure
 * filter is tested on hand-made rows; the steps themselves run against a shell script posing as
 * the `mysql` client, listeners that only hold a port open, and finally a real MariaDB server.
 * Configuration, PATH and DOCKER_HOST are the inputs that decide each outcome, so tests set them
 * before the call. A mark file left by the fake client tells whether a step got as far as running
 * it.
 */
#include "commands/setup_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "clients/mysql_client.h"
#include "config/store.h"
#include "support/log_capture.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::commands {
namespace {

namespace fs = std::filesystem;
using config::DeploymentMode;

infra::PrerequisiteStatus row(const char* name, bool installed) {
  infra::PrerequisiteStatus s;
  s.name = name;
  s.installed = installed;
  return s;
}

TEST(MissingPrerequisites, DockerRowsDoNotCountInNativeMode) {
  using Names = std::vector<std::string>;
  struct Case {
    bool docker, compose, mysql;
    DeploymentMode mode;
    Names want;
  };
  // The same two missing Docker rows give an empty list in Native mode and both names in Docker
  // mode. A missing MySQL counts in either mode, and names come back in the order of the rows.
  const Case cases[] = {
      {false, false, true, DeploymentMode::Native, {}},
      {false, false, true, DeploymentMode::Docker, {"Docker", "Docker Compose"}},
      {true, true, false, DeploymentMode::Native, {"MySQL"}},
      {true, false, false, DeploymentMode::Docker, {"Docker Compose", "MySQL"}},
      {true, true, true, DeploymentMode::Docker, {}},
  };
  for (const auto& c : cases) {
    const std::vector rows{row("Docker", c.docker), row("Docker Compose", c.compose), row("MySQL", c.mysql)};
    EXPECT_EQ(missing_prerequisites(rows, c.mode), c.want);
  }
}

class CreateDatabases : public ::testing::Test {
 protected:
  // A `mysql` first in PATH that answers --version and otherwise leaves a mark and fails
  // with only blanks on standard error.
  void use_fake_client(bool with_system_tools = true) {
    // The --version branch needs nothing but the shell, so it still answers when PATH holds only
    // this folder; `touch` in the other branch needs the system folders.
    test::write_text(bin_.path() / "mysql",
                     "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'mysql  Ver 15.1 Distrib 10.11.6-MariaDB'; exit 0; }\n"
                     "touch '" + marker().string() + "'\nprintf '  \\n\\t ' >&2\nexit 1\n");
    fs::permissions(bin_.path() / "mysql", fs::perms::owner_all);
    path_ = std::make_unique<test::ScopedEnv>("PATH",
                                              bin_.path().string() + (with_system_tools ? ":/usr/bin:/bin" : ""));
  }
  fs::path marker() const { return bin_.path() / "ran"; }

  test::TempBaseDir base_;
  test::TempDir bin_;
  // Held as a member so the changed PATH outlasts use_fake_client; declared after bin_, it is
  // destroyed before the folder it points to.
  std::unique_ptr<test::ScopedEnv> path_;
};

TEST_F(CreateDatabases, RefusesWithoutPasswordOrServerAndRunsNoClient) {
  use_fake_client();
  test::change_config([](config::ZentrixConfig& c) { c.mysql_password = ""; });
  EXPECT_EQ(setup_create_databases().error(), "MySQL password not configured. Set it in Settings first.");

  const std::uint16_t closed = test::free_tcp_port();
  struct Case {
    std::string host;
    std::uint16_t port;
  };
  // An unresolvable name and a port with no listener must end in the same message, which repeats
  // the configured host and port.
  for (const Case& c : {Case{"nohost.invalid", 3306}, Case{"127.0.0.1", closed}}) {
    test::change_config([&](config::ZentrixConfig& cfg) {
      cfg.mysql_password = "pw";
      cfg.mysql_host = c.host;
      cfg.mysql_port = c.port;
    });
    EXPECT_EQ(setup_create_databases().error(),
              "MySQL is not running on " + c.host + ":" + std::to_string(c.port) +
                  ". Run the \"Install Prerequisites\" step (it initializes and starts MySQL), or start the MySQL "
                  "service, then retry.");
  }
  // Must come before the listener below: from then on the client does run and leaves its mark.
  EXPECT_FALSE(fs::exists(marker()));

  test::SilentListener listener;
  test::change_config([&](config::ZentrixConfig& cfg) { cfg.mysql_port = listener.port(); });
  // The client wrote only blanks, which are trimmed, so nothing follows the prefix.
  EXPECT_EQ(setup_create_databases().error(), "Database creation failed: ");
  EXPECT_TRUE(fs::exists(marker()));
}

// The real probe on a host without Docker: its own network namespace (MySQL is looked for
// on port 3306), a PATH with only a MySQL client, and the engine socket dead.
TEST_F(CreateDatabases, PrerequisiteStepNeedsDockerOnlyInDockerMode) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  use_fake_client(false);
  test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + (bin_.path() / "dead.sock").string());
  const std::string tail = ". Install them before proceeding.";
  {
    // Lives only in this block: the loop further down needs port 3306 silent again.
    test::SilentListener mysql(3306);
    test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = DeploymentMode::Native; });
    EXPECT_TRUE(setup_check_prerequisites());
    test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = DeploymentMode::Docker; });
    EXPECT_EQ(setup_check_prerequisites().error(), "Missing prerequisites: Docker, Docker Compose" + tail);
  }
  // The client is there and nothing answers on the configured port: started, not installed.
  const std::string mysql_stopped =
      "MySQL is installed but does not answer on 127.0.0.1:3306. Start its service (systemctl start mariadb, or "
      "mysql), or correct the MySQL host and port in the settings. Then retry.";
  // With MySQL stopped, Native mode reports the stopped service, while Docker mode names the
  // missing Docker rows first and does not mention MySQL.
  for (const auto mode : {DeploymentMode::Native, DeploymentMode::Docker}) {
    test::change_config([&](config::ZentrixConfig& c) { c.deployment_mode = mode; });
    EXPECT_EQ(setup_check_prerequisites().error(), mode == DeploymentMode::Native ? mysql_stopped
                                                   : "Missing prerequisites: Docker, Docker Compose" + tail);
  }
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = DeploymentMode::Native; });

  // Docker's program and compose are there, its engine is not: started, not installed.
  test::write_text(bin_.path() / "docker", "#!/bin/sh\necho v2.24.5\n");
  fs::permissions(bin_.path() / "docker", fs::perms::owner_all);
  test::SilentListener mysql(3306);
  // Native mode passes although the Docker engine is dead; the same state fails once the mode is
  // Docker.
  EXPECT_TRUE(setup_check_prerequisites());
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = DeploymentMode::Docker; });
  EXPECT_EQ(setup_check_prerequisites().error(),
            "Docker is installed but not running. Start it (systemctl start docker), then retry.");
}

TEST_F(CreateDatabases, TwiceGivesTheTenDatabasesAndTheQueueTables) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  auto server = test::MariaDbServer::start();
  ASSERT_TRUE(server);
  test::change_config([&](config::ZentrixConfig& c) { server->configure(c); });

  test::LogCapture logs("commands");
  // The second run meets databases and tables that already exist and must succeed just the same,
  // logging the same count of 10.
  for (int run = 0; run < 2; ++run) {
    auto r = setup_create_databases();
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(logs.count_starting("Setup: created 10 databases"), 2u);

  auto conn = clients::MySqlConnection::connect(server->options());
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The doubled backslash reaches SQL as `\_`, a literal underscore; a bare one would match any
  // character in LIKE.
  auto dbs = conn->query(
      "SELECT SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME LIKE 'zelv\\_%' ORDER BY SCHEMA_NAME");
  ASSERT_TRUE(dbs);
  ASSERT_EQ(dbs->rows.size(), std::size(kServiceDatabases));
  for (const auto& r : dbs->rows) {
    EXPECT_EQ(r.text(1), "utf8mb4") << r.text(0);
    EXPECT_EQ(r.text(2), "utf8mb4_unicode_ci") << r.text(0);
  }

  for (const char* table : {"queue_message", "queue_message_archive", "queue_dead"}) {
    // Folds the table's columns into one string of name:type:nullable:default, so a changed type,
    // default or order shows in a single comparison. IFNULL is needed because CONCAT with a NULL
    // gives NULL and GROUP_CONCAT skips it: a column without a default would vanish from the list.
    auto cols = conn->query(
        "SELECT GROUP_CONCAT(CONCAT(COLUMN_NAME, ':', COLUMN_TYPE, ':', IS_NULLABLE, ':', IFNULL(COLUMN_DEFAULT, '-'))"
        " ORDER BY ORDINAL_POSITION SEPARATOR ' ') FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = 'zelv_shared' AND TABLE_NAME = ?",
        {clients::SqlValue(std::string(table))});
    ASSERT_TRUE(cols);
    EXPECT_EQ(cols->rows.at(0).text(0),
              "id:bigint(20):NO:- queue_name:varchar(80):NO:- payload_json:mediumtext:NO:- "
              "payload_class:varchar(255):NO:- headers_json:varchar(1024):YES:NULL producer_svc:varchar(40):NO:- "
              "created_at:datetime(3):NO:- available_at:datetime(3):NO:- lease_until:datetime(3):YES:NULL "
              "lease_owner:varchar(64):YES:NULL attempts:smallint(6):NO:0 "
              "status:enum('PENDING','IN_FLIGHT','DONE','DEAD'):NO:'PENDING' last_error:varchar(2000):YES:NULL")
        << table;
    // Index columns are listed by index name and then by position within the index, so their order
    // inside idx_claim is checked too. MAX merely lets the per-table collation and engine stand
    // beside the aggregate, as they are the same on each joined row.
    auto keys = conn->query(
        "SELECT GROUP_CONCAT(CONCAT(INDEX_NAME, '.', COLUMN_NAME) ORDER BY INDEX_NAME, SEQ_IN_INDEX SEPARATOR ' '), "
        "MAX(t.TABLE_COLLATION), MAX(t.ENGINE) FROM information_schema.STATISTICS s JOIN information_schema.TABLES t "
        "USING (TABLE_SCHEMA, TABLE_NAME) WHERE TABLE_SCHEMA = 'zelv_shared' AND TABLE_NAME = ?",
        {clients::SqlValue(std::string(table))});
    ASSERT_TRUE(keys);
    // PRIMARY comes after the idx_ names because the sort ignores case.
    EXPECT_EQ(keys->rows.at(0).text(0),
              "idx_claim.queue_name idx_claim.status idx_claim.available_at idx_gc.status idx_gc.created_at "
              "PRIMARY.id")
        << table;
    EXPECT_EQ(keys->rows.at(0).text(1), "utf8mb4_unicode_ci");
    EXPECT_EQ(keys->rows.at(0).text(2), "InnoDB");
  }
}

}  // namespace
}  // namespace zentrix::commands
