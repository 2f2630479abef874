#include "infra/infra.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/store.h"
#include "support/private_netns.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "webserver/nginx.h"

namespace zentrix::infra {
namespace {

namespace fs = std::filesystem;
using test::write_text;

TEST(MysqlServiceLookup, FirstNameMentioningMysqlOrMariadb) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"dbus", "docker", "mariadb", "mysql"}, "mariadb"},
      {{"cron", "MySQL80"}, "MySQL80"},
      {{"MariaDB-server"}, "MariaDB-server"},
      {{"postgresql", "nginx"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_mysql_service(c.names), c.expected);
}

TEST(DatabaseRow, StatesAndTheirTexts) {
  struct Case {
    bool answers;
    std::optional<std::string> service;
    ServiceState state;
    bool running;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {true, "mariadb", ServiceState::Stopped, true, std::nullopt},
      {false, std::nullopt, ServiceState::Unknown, false, "Database is not installed (no MySQL service found)."},
      {false, "mariadb", ServiceState::Stopped, false, "Database service 'mariadb' is stopped."},
      {false, "mariadb", ServiceState::StartPending, false, "Database service 'mariadb' is starting…"},
      {false, "mysql", ServiceState::StopPending, false, "Database service 'mysql' is not answering on port 3310."},
      {false, "mysql", ServiceState::Running, false, "Database service 'mysql' is not answering on port 3310."},
      {false, "mysql", ServiceState::Unknown, false, "Database service 'mysql' is not answering on port 3310."},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const DatabaseRow row = database_row_for(
        3310, c.answers, [&] { return c.service; },
        [&](const std::string& name) {
          asked = true;
          EXPECT_EQ(name, *c.service);
          return c.state;
        });
    EXPECT_EQ(row.name, "Database");
    EXPECT_EQ(row.running, c.running);
    EXPECT_EQ(row.ports, std::vector<std::string>{"3310:3310"});
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(asked, !c.answers && c.service.has_value());
  }
}

TEST(DatabaseRow, RunningAgainstTheRealServer) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  config::ZentrixConfig config;
  config.mysql_port = static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT")));
  const DatabaseRow row = database_row(config);
  EXPECT_TRUE(row.running);
  EXPECT_EQ(row.ports, std::vector<std::string>{fmt::format("{0}:{0}", config.mysql_port)});
  EXPECT_EQ(row.detail, std::nullopt);
}

TEST(DatabaseRow, PortZeroProbes3306AndAsksTheServiceManager) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();  // nothing listens on 3306 in here
  config::ZentrixConfig config;
  config.mysql_port = 0;
  const DatabaseRow row = database_row(config);
  EXPECT_FALSE(row.running);
  EXPECT_EQ(row.ports, std::vector<std::string>{"3306:3306"});
  ASSERT_TRUE(row.detail);
  const auto service = find_mysql_service_name();
  if (!service) {
    EXPECT_EQ(*row.detail, "Database is not installed (no MySQL service found).");
  } else {
    // The host's own server is not this namespace's: stopped or not answering here.
    EXPECT_TRUE(*row.detail == fmt::format("Database service '{}' is stopped.", *service) ||
                *row.detail == fmt::format("Database service '{}' is not answering on port 3306.", *service))
        << *row.detail;
  }
}

TEST(InfraAction, RefusalsThatTouchNothing) {
  EXPECT_EQ(apply_infra_action("File Server", "reload"), std::unexpected(std::string("Unknown action 'reload'.")));
  // A name that is no infra service is said to be unknown, not a missing database.
  for (const char* unknown : {"Cache", "database", "nginx", ""}) {
    EXPECT_EQ(apply_infra_action(unknown, "start"),
              std::unexpected(fmt::format("Unknown infrastructure service '{}' (known: Database, File Server).",
                                          unknown)));
  }
}

// The service manager replaced by a script that records its arguments.
TEST(InfraAction, DatabaseGoesThroughTheServiceManager) {
  const auto service = find_mysql_service_name();
  ZENTRIX_REQUIRE_HOST(service.has_value(), "no MySQL or MariaDB service on this host");
  test::TempDir dir;
  const std::string script =
      "#!/bin/sh\n"
      "echo \"$*\" >> \"" + (dir / "calls").string() + "\"\n"
      "exit \"${FAKE_EXIT:-0}\"\n";
  for (const char* tool : {"service", "systemctl"}) {
    write_text(dir / tool, script);
    chmod((dir / tool).c_str(), 0755);
  }
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));

  EXPECT_EQ(apply_infra_action("Database", "restart"),
            fmt::format("Database restart requested for service '{}'.", *service));
  const std::string calls = test::read_text(dir / "calls");
  EXPECT_TRUE(calls == *service + " restart\n" || calls == "restart -- " + *service + ".service\n") << calls;

  test::ScopedEnv failing("FAKE_EXIT", "1");
  EXPECT_EQ(apply_infra_action("Database", "stop"),
            std::unexpected(std::string("Database stop was cancelled or failed (needs administrator).")));
  EXPECT_EQ(apply_infra_action("Database", "reload"), std::unexpected(std::string("Unknown action 'reload'.")));
}

TEST(InfraAction, FileServerStartsAndStopsTheManagedNginx) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  chmod(base.path().c_str(), 0755);
  // The data tree stands apart from the base folder, as the settings want it.
  test::TempDir data;
  chmod(data.path().c_str(), 0755);
  write_text(config::nginx_html_dir() / "index.html", "app");
  write_text(base.path() / "brindle/index.html", "viewer");
  write_text(data.path() / "tree/a.txt", "in the tree");
  config::ZentrixConfig config;
  config.zelv_data_path = (data.path() / "tree").string();
  ASSERT_TRUE(config::write_config(config));

  EXPECT_EQ(apply_infra_action("File Server", "start"),
            std::string("Web server start requested (File Server on port 81)."));
  EXPECT_EQ(test::raw_http(81, "GET", "/a.txt").body, "in the tree");
  EXPECT_EQ(apply_infra_action("File Server", "restart"),
            std::string("Web server restart requested (File Server on port 81)."));
  EXPECT_EQ(test::raw_http(81, "GET", "/a.txt").body, "in the tree");
  EXPECT_EQ(apply_infra_action("File Server", "stop"),
            std::string("Web server stop requested (File Server on port 81)."));
  EXPECT_FALSE(webserver::nginx_running());
  EXPECT_EQ(test::raw_http(81, "GET", "/a.txt").status, 0);
}

TEST(MysqlTools, FoundOnPathByBareName) {
  test::TempDir dir;
  write_text(dir / "mysqlfake", "#!/bin/sh\necho 'mysqlfake  Ver 1'\n");
  chmod((dir / "mysqlfake").c_str(), 0755);
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(find_mysql_tool("mysqlfake"), "mysqlfake");
  EXPECT_EQ(find_mysql_tool("no-such-mysql-tool"), std::nullopt);
  EXPECT_EQ(find_mysql_tool("../bin/sh"), std::nullopt);
  EXPECT_EQ(find_mysql_tool(""), std::nullopt);
}

}  // namespace
}  // namespace zentrix::infra
