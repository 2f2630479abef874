// The program in native mode against a real JVM (the test JAR installed as zelv-orv), in a
// network namespace of the test's own for the service's fixed port: one service started,
// stopped and restarted by name (through the daemon, or refused without it), and `status`
// showing what runs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "config/store.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "services/control.h"
#include "services/native_process.h"
#include "support/api_daemon.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/program_run.h"
#include "support/raw_http.h"
#include "support/test_env.h"

namespace zentrix::cli {
namespace {

using namespace std::chrono_literals;

// The zelv-orv row of the status table.
std::string orv_status_row() {
  const auto status = test::run_zentrix({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  for (const auto line : base::split_lines(status.out)) {
    if (line.find(" zelv-orv ") != std::string_view::npos) return std::string(line);
  }
  ADD_FAILURE() << "no zelv-orv row in:\n" << status.out;
  return {};
}

constexpr std::string_view kOrv = "zelv-orv";

// Native mode with small JVMs for `services`, no telemetry: stored and read back.
config::ZentrixConfig native_config(std::initializer_list<std::string_view> services) {
  test::change_config([&](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Native;
    c.telemetry_enabled = false;
    for (const auto service : services) test::use_small_jvm_heap(c, service);
  });
  return config::load_config().value();
}

TEST(ProgramNative, StartStopRestartOneServiceAndStatus) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  ZENTRIX_REQUIRE_JAVA();
  test::TempBaseDir base;
  const auto config = native_config({kOrv});
  ASSERT_TRUE(test::install_health_jar_as_orv(config));
  const auto answers = [] { return test::raw_http(8082, "GET", "/actuator/health").status == 200; };
  const auto pid = [&] { return process::read_pid_file(config, kOrv); };

  // A JVM of this process's: the program's own starts end with the command that made them.
  ASSERT_TRUE(services::start_managed_service(config, kOrv));
  ASSERT_TRUE(test::wait_until(answers, 60s));
  const auto first = pid();
  ASSERT_TRUE(first);
  const auto row = orv_status_row();
  EXPECT_NE(row.find("● Running"), std::string::npos) << row;
  EXPECT_NE(row.find("8082"), std::string::npos) << row;
  EXPECT_NE(row.find(" OK "), std::string::npos) << row;

  // Without a daemon a stop runs in the command; a start would end with it, and is refused.
  const auto stopped = test::run_zentrix({"stop", std::string(kOrv)});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "  Stopping zelv-orv... OK\n");
  EXPECT_TRUE(test::wait_until([&] { return !os::pid_alive(*first); }, 30s));
  EXPECT_FALSE(pid());
  EXPECT_TRUE(services::is_manually_stopped(kOrv));
  EXPECT_NE(orv_status_row().find("○ Stopped"), std::string::npos);

  const std::string refusal =
      "  zelv-orv would be started by this command and would end with it: native services are kept running by the "
      "daemon, which is not running. Start it (`zelv-zentrix service start`, or `zelv-zentrix daemon` in a terminal "
      "of its own) and run this again.\n";
  for (const char* action : {"start", "restart"}) {
    SCOPED_TRACE(action);
    const auto refused = test::run_zentrix({action, std::string(kOrv)});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.out.ends_with("zelv-orv... FAILED\n")) << refused.out;
    EXPECT_EQ(refused.err, refusal);
    EXPECT_FALSE(pid());
    EXPECT_FALSE(answers());
  }

  // With the daemon, the command asks it: the service is the daemon's and outlives the command.
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const auto daemons = [&](os::Pid service) {
    const auto process = os::read_process(service);
    return process && static_cast<long>(process->ppid) == static_cast<long>(daemon.pid());
  };
  const auto started = test::run_zentrix({"start", std::string(kOrv)});
  EXPECT_EQ(started.exit_code, 0) << started.err << daemon.log();
  EXPECT_EQ(started.out, "  Starting zelv-orv... OK\n");
  EXPECT_FALSE(services::is_manually_stopped(kOrv));
  ASSERT_TRUE(test::wait_until(answers, 60s)) << daemon.log();
  const auto second = pid();
  ASSERT_TRUE(second);
  EXPECT_TRUE(daemons(*second));

  const auto twice = test::run_zentrix({"start", std::string(kOrv)});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.out, "  Starting zelv-orv... FAILED\n");
  EXPECT_EQ(twice.err, "  Validation failed: Service zelv-orv is already running (PID " + std::to_string(*second) + ")\n");

  const auto restarted = test::run_zentrix({"restart", std::string(kOrv)});
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "  Restarting zelv-orv... OK\n");
  ASSERT_TRUE(test::wait_until(answers, 60s)) << daemon.log();
  const auto third = pid();
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  EXPECT_TRUE(daemons(*third));

  const auto stopped_by_daemon = test::run_zentrix({"stop", std::string(kOrv)});
  EXPECT_EQ(stopped_by_daemon.exit_code, 0) << stopped_by_daemon.err;
  EXPECT_TRUE(test::wait_until([&] { return !os::pid_alive(*third); }, 30s));
  EXPECT_TRUE(services::is_manually_stopped(kOrv));

  if (auto left = pid()) (void)process::kill_process_tree(*left);
}

// A start is said "OK" only for a service that runs and answers its health after it, and
// stays up after its first answer: a JVM that exits two seconds after its start, never
// having answered, or one that answers and exits a second later, fails `start`, and
// `start all` counts it out and fails; `status` agrees.
TEST(ProgramNative, AServiceThatDiesAfterItsStartIsAFailedStart) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  ZENTRIX_REQUIRE_JAVA();
  test::TempBaseDir base;
  const auto config = native_config({kOrv, "zelv-pacs"});
  ASSERT_TRUE(test::install_health_jar_as(config, kOrv));
  ASSERT_TRUE(test::install_health_jar_as(config, "zelv-pacs"));

  // Long enough to see a death a second after the first answer.
  test::ApiDaemon daemon(std::map<std::string, std::string>{{"ZENTRIX_START_SETTLE_SECS", "4"}});
  ASSERT_TRUE(daemon.listening());
  struct Case {
    const char* what;
    std::string env;    // what the JVMs are told
    std::string said;   // the start of the failure
    std::string asked;  // the variable its log names
  };
  const Case cases[] = {
      {"exits two seconds after its start, never having answered",
       "HEALTH_SILENT=zelv-pacs\nHEALTH_EXIT_AFTER=zelv-pacs:2000\n", "zelv-pacs exited during its start; its log (",
       "HEALTH_EXIT_AFTER"},
      {"answers its health, then exits a second later", "HEALTH_EXIT_AFTER_ANSWER=zelv-pacs:1000\n",
       "zelv-pacs answered its health, then exited ", "HEALTH_EXIT_AFTER_ANSWER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_text(config::env_dir() / "general.env", "HEALTH_PORTS=zelv-orv:8082,zelv-pacs:8083\n" + c.env);
    // Neither is the watchdog's to start meanwhile.
    ASSERT_TRUE(services::mark_manually_stopped(kOrv));
    ASSERT_TRUE(services::mark_manually_stopped("zelv-pacs"));

    const auto one = test::run_zentrix({"start", "zelv-pacs"});
    EXPECT_EQ(one.exit_code, 1) << daemon.log();
    EXPECT_EQ(one.out, "  Starting zelv-pacs... FAILED\n");
    EXPECT_TRUE(one.err.starts_with("  " + c.said)) << one.err;
    EXPECT_NE(one.err.find("Health: exiting with status 3, as " + c.asked + " asks"), std::string::npos) << one.err;

    const auto all = test::run_zentrix({"start", "all"});
    EXPECT_EQ(all.exit_code, 1) << all.out << daemon.log();
    EXPECT_NE(all.out.find("  Starting zelv-orv... OK\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("  Starting zelv-pacs... FAILED " + c.said), std::string::npos) << all.out;
    // The host's database does not answer in this namespace: its start fails as well.
    EXPECT_NE(all.out.find("Started 1 of 3 services."), std::string::npos) << all.out;

    const auto status = test::run_zentrix({"status"});
    bool seen = false;
    for (const auto line : base::split_lines(status.out)) {
      if (line.find(" zelv-pacs ") == std::string_view::npos) continue;
      seen = true;
      EXPECT_NE(line.find("○ Stopped"), std::string_view::npos) << line;
    }
    EXPECT_TRUE(seen) << status.out;

    for (const char* s : {"zelv-orv", "zelv-pacs"}) {
      ASSERT_TRUE(services::mark_manually_stopped(s));
      ASSERT_TRUE(services::stop_native_service(config, s));
    }
  }
}

// A start or restart the daemon was killed in is said as interrupted by the route every
// face reads and by `status` once the daemon is back, until a later start ends.
TEST(ProgramNative, AStartCutByACrashIsSaidInterruptedUntilAStartEnds) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  ZENTRIX_REQUIRE_JAVA();
  test::TempBaseDir base;
  const auto config = native_config({"zelv-pacs"});
  ASSERT_TRUE(test::install_health_jar_as(config, "zelv-pacs"));
  const auto start_of = [](const nlohmann::ordered_json& changes) {
    for (const auto& c : changes) {
      if (c["kind"] == "start") return c;
    }
    return nlohmann::ordered_json();
  };
  struct Case {
    const char* action;
    const char* subject;
  };
  const Case cases[] = {{"start", "zelv-pacs"}, {"restart", "zelv-pacs (restart)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A JVM that never answers its health: the start waits for it until the daemon dies.
    test::write_text(config::env_dir() / "general.env", "HEALTH_PORTS=zelv-pacs:8083\nHEALTH_SILENT=zelv-pacs\n");
    ASSERT_TRUE(services::mark_manually_stopped("zelv-pacs"));
    // The base folder's log holds the earlier daemons' "listening" lines: each is asked first.
    const auto answering = [](test::ApiDaemon& d) {
      return test::wait_until([&] { return d.get("/api/health").status == 200; }, 60s);
    };
    auto daemon = std::make_unique<test::ApiDaemon>();
    ASSERT_TRUE(answering(*daemon)) << daemon->log();
    const std::string target = std::string("/api/services/zelv-pacs/") + c.action;
    test::RawHttpAnswer cut;
    std::thread asked([&] { cut = daemon->post(target); });
    const bool running = test::wait_until(
        [&] {
          const auto now = start_of(json_of(daemon->get("/api/changes")));
          return now.is_object() && now["state"] == "running" && now["subject"] == c.subject;
        },
        60s);
    daemon->kill();
    asked.join();
    // The daemon's JVM outlives it; nor is it the next daemon's to start.
    ASSERT_TRUE(services::mark_manually_stopped("zelv-pacs"));
    if (auto left = process::read_pid_file(config, "zelv-pacs")) (void)process::kill_process_tree(*left);
    ASSERT_TRUE(running) << daemon->log();

    daemon = std::make_unique<test::ApiDaemon>();
    ASSERT_TRUE(answering(*daemon)) << daemon->log();
    auto start = start_of(json_of(daemon->get("/api/changes")));
    EXPECT_EQ(start["state"], "interrupted") << start.dump();
    EXPECT_EQ(start["subject"], c.subject) << start.dump();
    const auto status = test::run_zentrix({"status"});
    EXPECT_NE(status.out.find(std::string("LAST START: start ") + c.subject + " interrupted — run it again"),
              std::string::npos)
        << status.out;

    // A start that ends settles it.
    test::write_text(config::env_dir() / "general.env", "HEALTH_PORTS=zelv-pacs:8083\n");
    const auto again = daemon->post("/api/services/zelv-pacs/start");
    EXPECT_EQ(again.status, 200) << again.body << daemon->log();
    start = start_of(json_of(daemon->get("/api/changes")));
    EXPECT_EQ(start["state"], "done") << start.dump();
    EXPECT_EQ(test::run_zentrix({"status"}).out.find("interrupted"), std::string::npos);
    ASSERT_TRUE(services::mark_manually_stopped("zelv-pacs"));
    ASSERT_TRUE(services::stop_native_service(config, "zelv-pacs"));
  }
}

}  // namespace
}  // namespace zentrix::cli
