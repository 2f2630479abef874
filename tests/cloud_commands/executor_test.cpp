// The cloud command executor: parameter reading, names that must never reach the
// engine, the choice of what a restart of everything restarts, and a log fetch from a
// real container read back through gzip and Base64.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "backup/history.h"
#include "cloud_commands/executor.h"
#include "cloud_commands/inline_logs.h"
#include "config/store.h"
#include "infra/infra.h"
#include "os/environment.h"
#include "services/control.h"
#include "support/compressed_text.h"
#include "support/docker_peer.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix::cloud_commands {
namespace {

namespace fs = std::filesystem;
using firestore::FieldMap;
using firestore::integer_value;
using firestore::string_value;

// Builds the typed field map a command carries. Starting from object() makes an empty list an
// empty map rather than null, and a key given twice keeps its last value.
FieldMap params(std::initializer_list<std::pair<const char*, firestore::Value>> fields) {
  FieldMap map = FieldMap::object();
  for (const auto& [k, v] : fields) map[k] = v;
  return map;
}

// A base directory whose configuration is in `mode`, with no engine to talk to.
struct NoEngine {
  // Keep this order: docker is initialised from base.path(), so base must be declared above it.
  // Nothing here creates the socket, so an attempt to reach the engine fails on connecting.
  test::TempBaseDir base;
  test::ScopedEnv docker{"DOCKER_HOST", "unix://" + (base.path() / "no-docker.sock").string()};
  config::ZentrixConfig config;

  // The mode goes into both the member handed to the executor and the written configuration, so
  // the two agree. EXPECT_TRUE is used because the ASSERT_ macros return from the function, which
  // a constructor does not allow.
  explicit NoEngine(config::DeploymentMode mode = config::DeploymentMode::Docker) {
    config.deployment_mode = mode;
    EXPECT_TRUE(config::write_config(config));
  }
};

// Each row pins the whole message and the success flag. Command types match by exact case, a
// service_name that is not a string counts as missing, and a backup_type that is not a string is
// quoted in the error as its JSON text.
TEST(CloudCommandExecutor, TypesAndParametersThatRunNothing) {
  NoEngine env;
  const struct {
    std::string type;
    FieldMap params;
    CommandOutcome expected;
  } cases[] = {
      {"Restart_Service", params({{"service_name", string_value("web")}}),
       {"Unknown command type: Restart_Service", false}},
      {"reboot", FieldMap::object(), {"Unknown command type: reboot", false}},
      {"", FieldMap::object(), {"Unknown command type: ", false}},
      {"restart_service", FieldMap::object(), {"Missing required param: service_name", false}},
      {"stop_service", params({{"service_name", integer_value(3)}}), {"Missing required param: service_name", false}},
      {"start_service", params({{"service", string_value("web")}}), {"Missing required param: service_name", false}},
      {"fetch_logs", params({{"lines", integer_value(10)}}), {"Missing required param: service_name", false}},
      // Only the two exact backup types run a backup.
      {"trigger_backup", params({{"backup_type", string_value("../../x")}}),
       {R"(Unknown backup type "../../x": use "full" or "partial")", false}},
      {"trigger_backup", params({{"backup_type", string_value("PARTIAL")}}),
       {R"(Unknown backup type "PARTIAL": use "full" or "partial")", false}},
      {"trigger_backup", params({{"backup_type", string_value("")}}),
       {R"(Unknown backup type "": use "full" or "partial")", false}},
      // A type of another form names no type: refused, never a full backup.
      {"trigger_backup", params({{"backup_type", integer_value(5)}}),
       {R"(Unknown backup type "{\"integerValue\":\"5\"}": use "full" or "partial")", false}},
      {"trigger_backup", params({{"backup_type", firestore::Value::parse(R"({"nullValue":null})")}}),
       {R"(Unknown backup type "{\"nullValue\":null}": use "full" or "partial")", false}},
      {"trigger_backup", params({{"backup_type", firestore::array_value({string_value("full")})}}),
       {R"(Unknown backup type "{\"arrayValue\":{\"values\":[{\"stringValue\":\"full\"}]}}": use "full" or "partial")",
        false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execute_cloud_command(env.config, c.type, c.params), c.expected) << c.type;
  }
  // All rows share one base directory, so a single look at the history after the loop covers every
  // trigger_backup row: none may leave a record behind.
  const auto history = backup::load_backup_history();
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->records.empty());
}

// The host's own database is taken by the name the command line takes (any case): the
// action goes to the host's service manager (recorders here), never to the module
// services' control, and is said as the database did it: the recorder takes a stop and
// leaves the database answering, so the stop fails, and is remembered for the watchdog.
TEST(CloudCommandExecutor, TheHostsOwnServicesAreTakenByTheirNames) {
  NoEngine native(config::DeploymentMode::Native);
  test::SilentListener database;  // the host's database answers on its port
  ASSERT_TRUE(database.ok());
  // The port is known only once the listener is up, after NoEngine has already written the
  // configuration. It is therefore set and written a second time, so that the file and the member
  // name the same port.
  native.config.mysql_port = database.port();
  ASSERT_TRUE(config::write_config(native.config));
  test::TempDir tools;
  // Each recorder appends its arguments to one file and exits with 0, so the service manager seems
  // to accept every action while nothing on the host changes.
  for (const char* tool : {"service", "systemctl"}) {
    test::write_text(tools.path() / tool, "#!/bin/sh\necho \"$*\" >> '" + (tools.path() / "calls").string() + "'\nexit 0\n");
    fs::permissions(tools.path() / tool, fs::perms::owner_all);
  }
  // The recorders' directory goes in front, so they are found before the host's real tools, and
  // the rest of PATH stays usable. This must be set before the first command runs, or a real
  // database service could be restarted or stopped.
  test::ScopedEnv path("PATH", tools.path().string() + ":" + os::env_or("PATH"));
  // Cuts the wait for the database to one second; the message of the failed stop quotes it as
  // "after 1 s".
  test::ScopedEnv wait(std::string(services::kDatabaseWaitEnv), "1");
  const auto service = infra::find_mysql_service_name();
  // The order matters: the stop leaves the database marked as manually stopped, and the start that
  // follows must clear that mark.
  for (const auto& [type, verb] : {std::pair{"restart_service", "restart"}, {"stop_service", "stop"},
                                   {"start_service", "start"}}) {
    for (const std::string name : {"Database", "database"}) {
      SCOPED_TRACE(std::string(type) + " " + name);
      const auto out = execute_cloud_command(native.config, type, params({{"service_name", string_value(name)}}));
      // On a host with no MySQL service each action fails with the same reason, and only the verb
      // differs. Both spellings of the name are reported as 'Database'.
      if (!service) {
        EXPECT_EQ(out, (CommandOutcome{fmt::format("Failed to {} 'Database': Database is not installed (no MySQL "
                                                   "service found).",
                                                   verb),
                                       false}));
        continue;
      }
      if (std::string_view(verb) == "stop") {
        EXPECT_EQ(out, (CommandOutcome{fmt::format("Failed to stop 'Database': Database stop was requested for service "
                                                   "'{}', but the database still answers on port {} after 1 s.",
                                                   *service, database.port()),
                                       false}));
        EXPECT_TRUE(services::is_manually_stopped("Database"));
      } else {
        // Only restart and start get here, so adding "ed" to the verb gives "restarted" and
        // "started".
        EXPECT_EQ(out, (CommandOutcome{fmt::format("Service 'Database' {}ed successfully", verb), true}));
        EXPECT_FALSE(services::is_manually_stopped("Database"));
      }
    }
  }
  // The recorders create this file when they first run, so finding "restart" in it shows that the
  // action went through the service manager found on PATH, not merely that success was reported.
  if (service) EXPECT_NE(test::read_text(tools.path() / "calls").find("restart"), std::string::npos);
}

// A name from the cloud becomes part of an Engine URL or a file name: one that could
// change what is addressed is refused before any connection is tried.
TEST(CloudCommandExecutor, NamesThatCouldAddressSomethingElseAreRefusedFirst) {
  NoEngine docker_mode;
  for (const std::string name : {"../x", "a/b", "x?f=1", "x\nINFO forged", "%2e%2e", ""}) {
    for (const auto& [type, verb] : {std::pair{"start_service", "start"}, {"stop_service", "stop"},
                                     {"restart_service", "restart"}}) {
      const auto out = execute_cloud_command(docker_mode.config, type, params({{"service_name", string_value(name)}}));
      EXPECT_FALSE(out.success);
      // The wording shows that the check comes first: the engine's socket does not exist, so a
      // name that was let through would fail with a connection error instead.
      EXPECT_EQ(out.message, "Failed to " + std::string(verb) + " '" + name + "': Validation failed: invalid container name '" +
                                 name + "'");
    }
    const auto logs = execute_cloud_command(docker_mode.config, "fetch_logs", params({{"service_name", string_value(name)}}));
    EXPECT_EQ(logs.message, "Couldn't read logs for '" + name + "': Validation failed: invalid container name '" + name + "'");
  }
  // A well-formed name does reach for the engine, which is not there.
  const auto out = execute_cloud_command(docker_mode.config, "start_service", params({{"service_name", string_value("web")}}));
  // rfind with position 0 tests for a prefix. Only the prefix is pinned, because the rest is
  // whatever the failed connection reports.
  EXPECT_EQ(out.message.rfind("Failed to start 'web': ", 0), 0u) << out.message;
  EXPECT_EQ(out.message.find("Validation"), std::string::npos) << out.message;

  NoEngine native(config::DeploymentMode::Native);
  // In native mode the name is looked up among the known services, so the same kind of name is
  // refused as an unknown service rather than as an invalid container name.
  const auto unknown = execute_cloud_command(native.config, "stop_service", params({{"service_name", string_value("../x")}}));
  EXPECT_EQ(unknown, (CommandOutcome{"Failed to stop '../x': Validation failed: Unknown service: ../x", false}));
}

// restart_targets chooses from the rows it is given, so hand-made rows are enough and no engine is
// needed.
TEST(CloudCommandExecutor, RestartAllTakesTheRunningRowsByTheirControlName) {
  using services::ServiceInfo;
  using services::ServiceStatus;
  auto row = [](std::string name, std::string container, ServiceStatus status, bool infra = false) {
    ServiceInfo info;
    info.name = std::move(name);
    info.container_name = std::move(container);
    info.status = status;
    info.infra = infra;
    return info;
  };
  const std::vector<ServiceInfo> rows = {
      row("Orv", "zelv-orv", ServiceStatus::Running),
      row("Pacs", "zelv-pacs", ServiceStatus::Stopped),
      row("Lost", "", ServiceStatus::Running),
      row("Database", "", ServiceStatus::Running, true),
      row("File Server", "", ServiceStatus::Starting, true),
  };
  // Pacs is Stopped and File Server is Starting, so both drop out and the other three keep their
  // order. A module goes by its container name; Lost has none and is still listed, with an empty
  // id. An infra row goes by its own name even in Docker mode.
  const std::vector<RestartTarget> docker = {
      {"Orv", "zelv-orv", false}, {"Lost", "", false}, {"Database", "Database", true}};
  const auto got = restart_targets(rows, config::DeploymentMode::Docker);
  // This has to stop the test on a mismatch, since the loop indexes docker by the size of got.
  ASSERT_EQ(got.size(), docker.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, docker[i].name);
    EXPECT_EQ(got[i].id, docker[i].id);
    EXPECT_EQ(got[i].infra, docker[i].infra);
  }
  // Native rows are controlled by their own names.
  const auto native = restart_targets(rows, config::DeploymentMode::Native);
  // The same three rows remain, but Lost, which had an empty id in Docker mode, now has one to be
  // restarted by.
  ASSERT_EQ(native.size(), 3u);
  EXPECT_EQ(native[0].id, "Orv");
  EXPECT_EQ(native[1].id, "Lost");
  EXPECT_TRUE(restart_targets({}, config::DeploymentMode::Docker).empty());
}

TEST(CloudCommandExecutor, FetchLogsSendsTheContainersTailCompressed) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  config::ZentrixConfig config;
  ASSERT_TRUE(config::write_config(config));
  test::ContainerJanitor janitor;
  // Not a known service's image or name: no daemon's boot start cares about it.
  const std::string name = janitor.add(test::unique_name("-logs"));
  // Two lines end in CRLF and one in LF, so the checks below can tell whether carriage returns
  // were removed. The sleep keeps the container running during the fetches, and "--pull never"
  // means the image must already be present.
  test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", name,
                   test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"), "sh", "-c",
                   "printf 'one\\r\\ntwo\\r\\nthree\\n'; sleep 600"});
  // A detached run returns without waiting for the shell's output. Fetching before the last line
  // is there could give fewer lines than the cases expect.
  ASSERT_TRUE(test::wait_until([&] { return test::docker_cli({"logs", name}).stdout_text.find("three") != std::string::npos; },
                               std::chrono::seconds(60)));

  // A lines value sent as a string is ignored and the default applies, so all three lines come
  // back. A count of -3 is raised to 1, which leaves only "three". The largest possible
  // since_minutes must still reach back over the whole log instead of overflowing into a window
  // that misses it.
  const struct {
    FieldMap params;
    std::vector<std::string> tails;
  } cases[] = {
      {params({{"service_name", string_value(name)}}), {"one", "two", "three"}},
      {params({{"service_name", string_value(name)}, {"lines", integer_value(2)}}), {"two", "three"}},
      {params({{"service_name", string_value(name)}, {"lines", string_value("2")}}), {"one", "two", "three"}},
      {params({{"service_name", string_value(name)}, {"lines", integer_value(-3)}}), {"three"}},
      {params({{"service_name", string_value(name)}, {"since_minutes", integer_value(30)}}), {"one", "two", "three"}},
      {params({{"service_name", string_value(name)}, {"since_minutes", integer_value(INT64_MAX)}}),
       {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    const auto out = execute_cloud_command(config, "fetch_logs", c.params);
    // Must stop here on failure: a failed fetch carries a plain sentence, which the JSON parser
    // would throw on.
    ASSERT_TRUE(out.success) << out.message;
    const auto j = nlohmann::json::parse(out.message);
    EXPECT_EQ(j["encoding"], "gzip+base64");
    EXPECT_EQ(j["kind"], "inline");
    EXPECT_EQ(j["service"], name);
    EXPECT_EQ(j["truncated"], false);
    const std::string gz = test::unbase64(j["data"].get<std::string>());
    ASSERT_GE(gz.size(), 10u);
    // The length 10 is given explicitly because the literal contains zero bytes; without it the
    // string would end at the first of them.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    const std::string text = test::gunzip(gz);
    // Counts the joined text before compression, after the carriage returns are gone.
    EXPECT_EQ(j["raw_bytes"], text.size());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    // What follows the last LF counts as a line too, so "a\nb" gives two, and a closing LF would
    // add an empty one and break the count below. When no LF is left, lf is npos and substr takes
    // the rest of the text.
    for (std::size_t start = 0;;) {
      const auto lf = text.find('\n', start);
      lines.push_back(text.substr(start, lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    EXPECT_EQ(j["lines"], lines.size());
    ASSERT_EQ(lines.size(), c.tails.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each line carries the engine's time stamp in front of what the container wrote.
      EXPECT_TRUE(lines[i].ends_with(" " + c.tails[i])) << lines[i];
    }
  }
}

}  // namespace
}  // namespace zentrix::cloud_commands
