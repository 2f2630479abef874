// The program against the test engine: one named service started, stopped, its logs read,
// and a failing start reported on both streams. "all" runs against an engine of the test's
// own: on the shared engine it would reach other tests' containers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "base/text.h"
#include "config/store.h"
#include "infra/infra.h"
#include "os/environment.h"
#include "services/control.h"
#include "support/docker_peer.h"
#include "support/private_engine.h"
#include "support/private_netns.h"
#include "support/program_run.h"
#include "support/ports.h"
#include "support/pty_session.h"
#include "support/test_env.h"

namespace zentrix::cli {
namespace {

test::ProgramRun run_against_engine(const std::filesystem::path& base, const std::vector<std::string>& args,
                                   std::optional<std::string> docker_host = std::nullopt) {
  return test::run_zentrix(
      args, {{"ZENTRIX_BASE_DIR", base.string()},
             {"DOCKER_HOST", docker_host ? *docker_host : test::peer_env("ZENTRIX_TEST_DOCKER_HOST").value_or("")}});
}

TEST(ProgramOnEngine, StartStopLogsAndAFailingStart) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  const std::string u = test::unique_name();
  test::ScopedImageTag auth("local/zelv-auth-" + u);
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(u + "-auth");
  test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", name, auth.ref(), "sh", "-c",
                   "echo ready-line; trap 'exit 0' TERM; while true; do sleep 1; done"});

  const auto started = run_against_engine(base.path(), {"start", name});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "  Starting " + name + "... OK\n");
  EXPECT_TRUE(test::wait_inspect(name, "{{.State.Running}}", [](const std::string& s) { return s == "true"; }));

  // The container's first line is there once it has run; `--since 2h` keeps it.
  EXPECT_TRUE(test::wait_until(
      [&] { return run_against_engine(base.path(), {"logs", name, "--since", "2h"}).out.find("ready-line") !=
                   std::string::npos; },
      std::chrono::seconds(60)));
  const auto future = run_against_engine(base.path(), {"logs", name, "--since", "4000000000"});
  EXPECT_EQ(future.exit_code, 0) << future.err;
  EXPECT_EQ(future.out, "No logs available.\n");

  const auto stopped = run_against_engine(base.path(), {"stop", name});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "  Stopping " + name + "... OK\n");
  EXPECT_TRUE(test::wait_inspect(name, "{{.State.Running}}", [](const std::string& s) { return s == "false"; }));

  // A name the listing does not show is refused with the names it does, before anything is asked.
  const auto missing = run_against_engine(base.path(), {"start", u + "-missing"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Error: Unknown service '" + u + "-missing'. Valid names: "), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("(" + name + ")"), std::string::npos) << missing.err;
}

// Three known services, one of which cannot start (its program is missing from the image):
// the run goes on past it, counts successes and fails; once it can start, every "all" works.
TEST(ProgramOnOwnEngine, StartStopRestartAll) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();  // health probes of the listing reach only this test's loopback
  test::PrivateEngine engine;
  ZENTRIX_REQUIRE_PRIVATE_ENGINE(engine);
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  const std::string loop = "trap 'exit 0' TERM; while true; do sleep 1; done";
  auto create = [&](const std::string& name, const std::string& repository, std::vector<std::string> command) {
    engine.docker_ok({"tag", test::PrivateEngine::kImage, repository + ":1"});
    std::vector<std::string> args = {"create", "--pull", "never", "--network", "none", "--name", name, repository + ":1"};
    args.insert(args.end(), command.begin(), command.end());
    engine.docker_ok(args);
  };
  create("auth", "local/zelv-auth", {"sh", "-c", loop});
  create("zelvsql", "local/mysql", {"sh", "-c", loop});  // a MySQL container stands for the database
  create("orv", "local/zelv-orv", {"/bin/no-such-program"});
  const auto run = [&](std::vector<std::string> args) { return run_against_engine(base.path(), args, engine.host()); };
  const auto running = [&](const std::string& name) {
    return engine.docker({"inspect", "-f", "{{.State.Running}}", name}).stdout_text == "true\n";
  };
  const std::vector<std::string> all = {"auth", "zelvsql", "orv"};

  const auto some = run({"start", "all"});
  EXPECT_EQ(some.exit_code, 1) << some.err;
  const std::string failed_line = "  Starting orv... FAILED Docker error: ";
  const auto at = some.out.find(failed_line);
  ASSERT_NE(at, std::string::npos) << some.out;
  const auto end = some.out.find('\n', at);
  EXPECT_NE(some.out.substr(at, end - at).find("no-such-program"), std::string::npos) << some.out;
  EXPECT_EQ(some.out.substr(0, at), "  Starting auth... OK\n  Starting zelvsql... OK\n");
  EXPECT_EQ(some.out.substr(end), "\n\nStarted 2 of 3 services.\n");
  EXPECT_TRUE(running("auth") && running("zelvsql"));

  // On a terminal the failed summary is red and bold; only the one still stopped is tried.
  {
    test::PtySession terminal({test::program_path().string(), "start", "all"},
                              {{"ZENTRIX_BASE_DIR", base.path().string()}, {"DOCKER_HOST", engine.host()},
                               {"TERM", "xterm-256color"}, {"NO_COLOR", ""}});
    EXPECT_EQ(terminal.finish(), 1);
    EXPECT_NE(terminal.screen().find("\x1b[1;31mStarted 0 of 1 services.\x1b[0m"), std::string::npos)
        << terminal.screen();
    EXPECT_EQ(terminal.screen().find("Starting auth"), std::string::npos) << terminal.screen();
  }

  engine.docker_ok({"rm", "orv"});
  create("orv", "local/zelv-orv", {"sh", "-c", loop});

  const auto stopped = run({"stop", "all"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "  Stopping auth... OK\n  Stopping zelvsql... OK\n\nStopped 2 services.\n");
  EXPECT_FALSE(running("auth") || running("zelvsql"));
  EXPECT_EQ(test::read_text(base.path() / "stopped-services.json"), R"(["auth","zelvsql"])");

  const auto started = run({"start", "all"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out,
            "  Starting auth... OK\n  Starting zelvsql... OK\n  Starting orv... OK\n\nStarted 3 services.\n");
  for (const auto& name : all) EXPECT_TRUE(running(name)) << name;
  EXPECT_EQ(test::read_text(base.path() / "stopped-services.json"), "[]");

  std::map<std::string, std::string> started_at;
  for (const auto& name : all) started_at[name] = engine.docker_ok({"inspect", "-f", "{{.State.StartedAt}}", name});
  const auto restarted = run({"restart", "all"});
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_EQ(restarted.out,
            "  Restarting auth... OK\n  Restarting zelvsql... OK\n  Restarting orv... OK\n\nRestarted 3 services.\n");
  for (const auto& name : all) {
    EXPECT_TRUE(running(name)) << name;
    EXPECT_NE(engine.docker_ok({"inspect", "-f", "{{.State.StartedAt}}", name}), started_at[name]) << name;
  }

  const auto nothing = run({"start", "all"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "All services are already running.\n");

  // The mark that keeps them stopped cannot be saved (a folder holds its name): each stop
  // is done and said as failed, and so is the run, or the watchdog would undo them unseen.
  std::filesystem::remove(base.path() / "stopped-services.json");
  std::filesystem::create_directories(base.path() / "stopped-services.json");
  const auto unmarked = run({"stop", "all"});
  EXPECT_EQ(unmarked.exit_code, 1) << unmarked.out;
  for (const auto& name : all) {
    EXPECT_NE(unmarked.out.find("  Stopping " + name + "... FAILED File operation failed: " + name +
                                " was stopped, but the mark that keeps it stopped was not saved ("),
              std::string::npos)
        << unmarked.out;
    EXPECT_FALSE(running(name)) << name;
  }
  EXPECT_TRUE(unmarked.out.ends_with("\n\nStopped 0 of 3 services.\n")) << unmarked.out;
}

// The host's service tools: a start, stop or restart is recorded and succeeds; anything
// else goes on to the tool the test would have run.
struct HostServiceRecorder {
  test::TempDir dir;
  std::filesystem::path calls = dir / "calls";
  HostServiceRecorder() {
    for (const char* tool : {"service", "systemctl"}) {
      const auto real = os::find_on_path(tool);
      test::write_text(dir / tool, "#!/bin/sh\nfor w in \"$@\"; do case \"$w\" in start|stop|restart)\n  echo \"$*\" >> '" +
                                       calls.string() + "'; exit 0 ;; esac; done\n" +
                                       (real ? "exec '" + real->string() + "' \"$@\"\n" : "exit 1\n"));
      std::filesystem::permissions(dir / tool, std::filesystem::perms::owner_all);
    }
  }
  [[nodiscard]] std::string path_value() const { return dir.path().string() + ":" + os::env_or("PATH"); }
  [[nodiscard]] std::string recorded() const {
    return std::filesystem::exists(calls) ? test::read_text(calls) : std::string();
  }
};

// Docker mode with the engine down: the host's database is still listed and controlled,
// by its name or its catalogue name; a container's name is answered with the engine's
// problem, and a run over everything says the containers were left out.
TEST(ProgramWithoutEngine, TheHostsRowsAreListedAndControlled) {
  const auto service = infra::find_mysql_service_name();
  ZENTRIX_REQUIRE_HOST(service.has_value(), "no MySQL or MariaDB service on this host");
  test::TempBaseDir base;
  test::SilentListener database;  // the host's database answers on its port
  ASSERT_TRUE(database.ok());
  test::change_config([&](config::ZentrixConfig& c) { c.mysql_port = database.port(); });
  HostServiceRecorder tools;
  const auto run = [&](std::vector<std::string> args) {
    return test::run_zentrix(args, {{"ZENTRIX_BASE_DIR", base.path().string()},
                                    {"DOCKER_HOST", "unix://" + (base.path() / "no-engine.sock").string()},
                                    {"PATH", tools.path_value()},
                                    {std::string(services::kDatabaseWaitEnv), "1"}});
  };
  const std::string not_running = "Docker not running: no engine socket at " + (base.path() / "no-engine.sock").string();
  const auto engine_down = [&](std::string_view were) {
    return "Error: " + not_running + " — the containers could not be " + std::string(were) +
           "; only the host's services were.\n";
  };
  const auto database_row = [](const std::string& out) {
    for (const auto line : base::split_lines(out)) {
      if (line.starts_with("│ Database ")) return std::string(line);
    }
    return std::string();
  };

  const auto status = run({"status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_NE(database_row(status.out).find("● Running"), std::string::npos) << status.out;
  EXPECT_EQ(status.err, engine_down("listed"));

  const auto health = run({"health"});
  EXPECT_EQ(health.exit_code, 1);
  EXPECT_NE(database_row(health.out).find(" Running "), std::string::npos) << health.out;
  EXPECT_EQ(health.out.find("All services healthy."), std::string::npos) << health.out;
  EXPECT_EQ(health.err, engine_down("checked"));
  const auto one = run({"health", "mysql"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_NE(one.out.find("All services healthy."), std::string::npos) << one.out;

  const auto container = run({"stop", "zelv-pacs"});
  EXPECT_EQ(container.exit_code, 1);
  EXPECT_EQ(container.out, "");
  EXPECT_EQ(container.err, "Error: " + not_running + "\n");
  EXPECT_EQ(tools.recorded(), "");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err, call;
    bool marked;
  };
  const std::string stop_call = *service + " stop", start_call = *service + " start";
  // The recorder takes a stop and leaves the database answering: the stop is said as
  // failed, and marked all the same, as the user asked for it.
  const std::string still = fmt::format(
      "Database stop was requested for service '{}', but the database still answers on port {} after 1 s.", *service,
      database.port());
  const Case cases[] = {
      {{"stop", "Database"}, 1, "  Stopping Database... FAILED\n", "  " + still + "\n", stop_call, true},
      {{"start", "mysql"}, 0, "  Starting Database... OK\n", "", start_call, false},
      {{"stop", "all"}, 1, "  Stopping Database... FAILED " + still + "\n\nStopped 0 of 1 services.\n",
       engine_down("stopped"), stop_call, true},
      // The database answers and the containers could not be listed: nothing is said to
      // be running already.
      {{"start", "all"}, 1, "", engine_down("started"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::filesystem::remove(tools.calls);
    const auto done = run(c.args);
    EXPECT_EQ(done.exit_code, c.exit_code);
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, c.err);
    const auto recorded = tools.recorded();
    if (c.call.empty()) {
      EXPECT_EQ(recorded, "");
    } else {
      EXPECT_TRUE(recorded == c.call + "\n" || recorded == c.args[0] + " -- " + *service + ".service\n") << recorded;
    }
    EXPECT_EQ(services::is_manually_stopped("Database"), c.marked);
  }

  // The mark that keeps it stopped cannot be saved: said as well.
  std::filesystem::remove(services::manual_stop_path());
  std::filesystem::create_directories(services::manual_stop_path());
  const auto unmarked = run({"stop", "Database"});
  EXPECT_EQ(unmarked.exit_code, 1);
  EXPECT_EQ(unmarked.out, "  Stopping Database... FAILED\n");
  // (The log's warning line may come first.)
  const auto reported = unmarked.err.find("  " + still +
                                          " File operation failed: Database was stopped, but the mark that keeps it "
                                          "stopped was not saved (" +
                                          services::manual_stop_path().string() + " could not be written: ");
  EXPECT_NE(reported, std::string::npos) << unmarked.err;
  EXPECT_TRUE(unmarked.err.ends_with("): the watchdog will start it again\n")) << unmarked.err;
}

}  // namespace
}  // namespace zentrix::cli
