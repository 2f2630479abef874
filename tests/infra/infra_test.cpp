/*
 * Checks how the infrastructure services are looked up, described and acted on, going from pure
 * functions fed with tables to real MariaDB servers, the managed nginx and a service manager
 * replaced by a script. The database row is tested first through database_row_for, with hand-made
 * facts and lookups passed as callbacks, then through database_facts and database_row, which take
 * the address from a ZentrixConfig. The action tests compare whole std::expected answers, so
 * success and refusal texts are both fixed here. Tests that need a peer, a host service or a
 * private network namespace require it before they start anything.
 */
#include "infra/infra.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/store.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "webserver/nginx.h"

namespace zentrix::infra {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// The match ignores case and accepts either word anywhere in the name. Position in the list
// decides, not which word matched: with both "mariadb" and "mysql" present the earlier one wins,
// and the name comes back in its own spelling.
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

// Facts and both lookups are supplied by the test, so no database or service manager is needed. An
// answering database counts as running whatever its service says: the first case has a Stopped
// service and still expects no detail.
TEST(DatabaseRow, StatesAndTheirTexts) {
  struct Case {
    DatabaseFacts facts;
    std::optional<std::string> service;
    ServiceState state;
    bool running;
    std::optional<std::string> detail;
  };
  // The values are host, port, this_machine and answers, in that order, with foreign_listener left
  // empty. `here` and `up` differ in the last flag alone.
  const DatabaseFacts here{"127.0.0.1", 3310, true, false};
  const DatabaseFacts up{"127.0.0.1", 3310, true, true};
  const Case cases[] = {
      {up, "mariadb", ServiceState::Stopped, true, std::nullopt},
      {here, std::nullopt, ServiceState::Unknown, false, "Database is not installed (no MySQL service found)."},
      {here, "mariadb", ServiceState::Stopped, false, "Database service 'mariadb' is stopped."},
      {here, "mariadb", ServiceState::StartPending, false, "Database service 'mariadb' is starting…"},
      {here, "mysql", ServiceState::StopPending, false, "Database service 'mysql' is not answering on port 3310."},
      {here, "mysql", ServiceState::Running, false, "Database service 'mysql' is not answering on port 3310."},
      {here, "mysql", ServiceState::Unknown, false, "Database service 'mysql' is not answering on port 3310."},
      // Another loopback address of this machine: its own address is named.
      {{"127.0.0.2", 3310, true, false}, "mysql", ServiceState::Running, false,
       "Database service 'mysql' is not answering on 127.0.0.2:3310."},
      // Another machine's database: watched, never asked of this machine's service manager.
      {{"10.0.0.5", 3310, false, true}, "mariadb", ServiceState::Stopped, true,
       "Answers on 10.0.0.5:3310, another machine: watched from here, started and stopped there."},
      // Another user's program on this machine's port: named, and no service looked at.
      {{"127.0.0.1", 3310, true, false, "Another program holds port 3310 (nc (pid 7) of user nobody): ..."}, "mariadb",
       ServiceState::Running, false, "Another program holds port 3310 (nc (pid 7) of user nobody): ..."},
      {{"10.0.0.5", 3310, false, false}, "mariadb", ServiceState::Stopped, false,
       "Not answering on 10.0.0.5:3310. The database on 10.0.0.5:3310 runs on another machine: it is started and "
       "stopped there, not through this machine's service manager."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facts.host);
    // Notes whether the service name was looked up at all, for the comparison with the facts at
    // the end of the loop.
    bool asked = false;
    const DatabaseRow row = database_row_for(
        c.facts,
        [&] {
          asked = true;
          return c.service;
        },
        [&](const std::string& name) {
          // The state may be asked for just when a service was found: this dereferences c.service,
          // which is empty in the "not installed" case.
          EXPECT_EQ(name, *c.service);
          return c.state;
        });
    EXPECT_EQ(row.name, "Database");
    EXPECT_EQ(row.running, c.running);
    EXPECT_EQ(row.ports, std::vector<std::string>{"3310:3310"});
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(asked, !c.facts.answers && c.facts.this_machine && c.facts.foreign_listener.empty());
  }
}

// The row looks at the configured address, wherever something else listens: a server on
// 127.0.0.1 does not stand for one configured on 127.0.0.2, and a host that is not this
// machine is never asked of the service manager.
TEST(DatabaseRow, TheConfiguredAddressIsTheOneLookedAt) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  // An address is added to an interface below, so this must run in a namespace of its own; the
  // host's interfaces stay as they are and its servers cannot answer in place of the test's.
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  // The helper returns an error text, empty on success. The /32 covers this single address.
  ASSERT_EQ(test::add_loopback_address("10.77.0.1/32"), "");
  const auto on_one = test::MariaDbServer::start(false, false);
  ASSERT_TRUE(on_one);
  const auto on_two = test::MariaDbServer::start(false, false, {"--bind-address=127.0.0.2"});
  ASSERT_TRUE(on_two);
  const auto on_own = test::MariaDbServer::start(false, false, {"--bind-address=10.77.0.1"});
  ASSERT_TRUE(on_own);
  struct Case {
    std::string host;
    std::uint16_t port;
    bool this_machine;
    bool running;
  };
  // An empty host and "localhost" are expected to lead to the same server as 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1", on_one->port(), true, true},
      {"localhost", on_one->port(), true, true},
      {"", on_one->port(), true, true},
      // Only 127.0.0.1 answers on this port: 127.0.0.2 does not.
      {"127.0.0.2", on_one->port(), true, false},
      {"127.0.0.2", on_two->port(), true, true},
      // An address of this machine's own interfaces is this machine.
      {"10.77.0.1", on_own->port(), true, true},
      // Not this machine (an address reserved for documentation): watched only.
      {"192.0.2.1", on_one->port(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    config::ZentrixConfig config;
    config.mysql_host = c.host;
    config.mysql_port = c.port;
    // Checked on two levels: the facts gathered from the configuration and the row built from the
    // same configuration have to agree on whether the database answers.
    const DatabaseFacts facts = database_facts(config);
    EXPECT_EQ(facts.this_machine, c.this_machine);
    EXPECT_EQ(facts.answers, c.running);
    EXPECT_EQ(database_row(config).running, c.running);
  }
}

TEST(DatabaseRow, RunningAgainstTheRealServer) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  config::ZentrixConfig config;
  // The dereference relies on the requirement above having found the variable. std::stoi throws if
  // the text does not start with a number.
  config.mysql_port = static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT")));
  const DatabaseRow row = database_row(config);
  EXPECT_TRUE(row.running);
  EXPECT_EQ(row.ports, std::vector<std::string>{fmt::format("{0}:{0}", config.mysql_port)});
  EXPECT_EQ(row.detail, std::nullopt);
}

// A configured port of 0 is taken as 3306, in the ports shown as well as in the texts. The detail
// depends on whether the host has a MySQL service, so the test looks that up itself and accepts
// the text that belongs to the result.
TEST(DatabaseRow, PortZeroProbes3306AndAsksTheServiceManager) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();  // nothing listens on 3306 in here
  config::ZentrixConfig config;
  config.mysql_port = 0;
  const DatabaseRow row = database_row(config);
  EXPECT_FALSE(row.running);
  EXPECT_EQ(row.ports, std::vector<std::string>{"3306:3306"});
  // Fatal on purpose, since the detail is dereferenced below.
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

// A known service does not excuse an unknown action, nor a valid action an unknown name. Names are
// matched by exact spelling: "database" in lower case is as unknown as "Cache", and "nginx" is no
// other name for File Server.
TEST(InfraAction, RefusalsThatTouchNothing) {
  EXPECT_EQ(apply_infra_action("File Server", "reload"), std::unexpected(std::string("Unknown action 'reload'.")));
  // A name that is no infra service is said to be unknown, not a missing database.
  for (const char* unknown : {"Cache", "database", "nginx", ""}) {
    EXPECT_EQ(apply_infra_action(unknown, "start"),
              std::unexpected(fmt::format("Unknown infrastructure service '{}' (known: Database, File Server).",
                                          unknown)));
  }
}

// The service manager replaced by a script that records its arguments; its word is taken
// only once the configured address answers (or, for a stop, no longer does).
TEST(InfraAction, DatabaseGoesThroughTheServiceManagerAndIsLookedAt) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  // The expected texts and recorded calls name the service this host really has, so the test
  // cannot run without one.
  const auto service = find_mysql_service_name();
  ZENTRIX_REQUIRE_HOST(service.has_value(), "no MySQL or MariaDB service on this host");
  test::TempDir dir;
  // Appends its arguments as one line to `calls` and exits with FAKE_EXIT, or with 0 when that is
  // unset or empty. Because it appends, a second call in the same case would show up in the
  // comparison.
  const std::string script =
      "#!/bin/sh\n"
      "echo \"$*\" >> \"" + (dir / "calls").string() + "\"\n"
      "exit \"${FAKE_EXIT:-0}\"\n";
  // Both names get the script because either may be the one used; the check at the end accepts the
  // argument order of each.
  for (const char* tool : {"service", "systemctl"}) {
    write_text(dir / tool, script);
    // A PATH search passes over a file without the execute bit and could then reach the host's
    // real tool.
    chmod((dir / tool).c_str(), 0755);
  }
  // The script folder comes first so that it wins over the host's tools; the old PATH stays behind
  // it so that other programs are still found.
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  const auto server = test::MariaDbServer::start(false, false);
  ASSERT_TRUE(server);
  const std::uint16_t nothing = test::free_tcp_port();

  struct Case {
    std::string host;
    std::uint16_t port;
    std::string action;
    // Exit code the script is to report, kept as text because it travels through the environment.
    const char* exit;
    std::expected<std::string, std::string> answer;
    // Whether the service manager must have been called; false for requests refused beforehand.
    bool called;
  };
  const std::string up = fmt::format("port {}", server->port());
  const std::string down = fmt::format("127.0.0.2:{}", nothing);
  // The script never touches the real server, which therefore keeps answering. So "restart"
  // succeeds and "stop" fails on its port, while on the unused port "start" fails and "stop"
  // succeeds, although the script exits with 0 in all four. With exit code 1 the request itself
  // has failed, and the text says so.
  const Case cases[] = {
      {"127.0.0.1", server->port(), "restart", "0",
       fmt::format("Database restart requested for service '{}'; the database answers on {}.", *service, up), true},
      {"127.0.0.2", nothing, "start", "0",
       std::unexpected(fmt::format("Database start was requested for service '{}', but the database does not answer "
                                   "on {} after 1 s.",
                                   *service, down)),
       true},
      {"127.0.0.1", server->port(), "stop", "0",
       std::unexpected(fmt::format("Database stop was requested for service '{}', but the database still answers on "
                                   "{} after 1 s.",
                                   *service, up)),
       true},
      {"127.0.0.2", nothing, "stop", "0",
       fmt::format("Database stop requested for service '{}'; the database no longer answers on {}.", *service, down),
       true},
      {"127.0.0.1", server->port(), "stop", "1",
       std::unexpected(std::string("Database stop was cancelled or failed (needs administrator).")), true},
      {"127.0.0.1", server->port(), "reload", "0", std::unexpected(std::string("Unknown action 'reload'.")), false},
      // Another machine's database is never started or stopped through this one's manager.
      {"192.0.2.1", server->port(), "start", "0",
       std::unexpected(fmt::format("The database on 192.0.2.1:{} runs on another machine: it is started and stopped "
                                   "there, not through this machine's service manager. It does not answer.",
                                   server->port())),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.action);
    // Clears the record of the case before. Nothing to remove, as in the first round, is no error,
    // and a missing file is expected to read as empty text below.
    fs::remove(dir / "calls");
    test::ScopedEnv exit_code("FAKE_EXIT", c.exit);
    config::ZentrixConfig config;
    config.mysql_host = c.host;
    config.mysql_port = c.port;
    // The one-second limit is the "after 1 s" of the expected texts; the two have to change
    // together.
    EXPECT_EQ(database_action(config, c.action, std::chrono::seconds(1)), c.answer);
    const std::string calls = test::read_text(dir / "calls");
    if (c.called) {
      // The first form is `service NAME ACTION`, the second `systemctl ACTION -- NAME.service`,
      // where "--" ends the options.
      EXPECT_TRUE(calls == *service + " " + c.action + "\n" ||
                  calls == c.action + " -- " + *service + ".service\n")
          << calls;
    } else {
      EXPECT_EQ(calls, "");
    }
  }
}

// Takes the managed nginx through start, restart and stop on port 81, fetching a file after the
// first two so that the answer text alone is not enough to pass. The port is fixed, hence the
// private namespace: a listener of the host could otherwise be in the way.
TEST(InfraAction, FileServerStartsAndStopsTheManagedNginx) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  // Lets other accounts enter the folder, which matters when nginx workers run under a different
  // user than the test.
  chmod(base.path().c_str(), 0755);
  // The data tree stands apart from the base folder, as the settings want it.
  test::TempDir data;
  chmod(data.path().c_str(), 0755);
  write_text(config::nginx_html_dir() / "index.html", "app");
  write_text(base.path() / "brindle/index.html", "viewer");
  write_text(data.path() / "tree/a.txt", "in the tree");
  config::ZentrixConfig config;
  config.zelv_data_path = (data.path() / "tree").string();
  // Has to be on disk before the first action, because apply_infra_action is given no
  // configuration.
  ASSERT_TRUE(config::write_config(config));

  EXPECT_EQ(apply_infra_action("File Server", "start"),
            std::string("Web server start requested (File Server on port 81)."));
  EXPECT_EQ(test::raw_http(81, "GET", "/a.txt").body, "in the tree");
  EXPECT_EQ(apply_infra_action("File Server", "restart"),
            std::string("Web server restart requested (File Server on port 81)."));
  EXPECT_EQ(test::raw_http(81, "GET", "/a.txt").body, "in the tree");
  EXPECT_EQ(apply_infra_action("File Server", "stop"),
            std::string("Web server stop requested (File Server on port 81)."));
  // Both the process and the port are looked at; status 0 stands for no HTTP answer.
  EXPECT_FALSE(webserver::nginx_running());
  EXPECT_EQ(test::raw_http(81, "GET", "/a.txt").status, 0);
}

// A tool found on PATH comes back as its bare name, not as a full path. "../bin/sh" joined to a
// PATH folder such as /usr/bin would name an existing shell, yet a name with a slash has to yield
// nothing, as does an empty one.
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
