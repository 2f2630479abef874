#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "net/http_client.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/paths.h"
#include "platform/boot_task.h"
#include "support/api_daemon.h"
#include "support/command_call.h"
#include "support/daemon_process.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::command_answer;
using test::run_command;
using Json = nlohmann::ordered_json;

// A boot task recorded in the test's base directory (no systemd) that runs `exe`.
platform::BootHost task_file_host(const fs::path& base, const fs::path& exe = {}) {
  return {.systemd = false, .unit_dir = {}, .task_file = base / "boot-task.json", .executable = exe,
          .executable_error = exe.empty() ? "not given" : "", .root = true};
}

Json status_of(const platform::BootHost& host) {
  const auto answer = run_command(host, "get_daemon_status").answer;
  EXPECT_TRUE(answer.ok) << answer.json;
  return Json::parse(answer.json, nullptr, false);
}

void use_daemon_port(std::uint16_t port) {
  test::change_config([port](config::ZentrixConfig& c) {
    auto daemon = config::effective_daemon_config(c);
    daemon.port = port;
    c.daemon = daemon;
  });
}

// The daemon itself on a spare port, and loopback stand-ins that answer its health route
// with an error, or too late.
TEST(GuiDaemonStatus, RunningMeansTheHealthRouteAnswers) {
  test::TempBaseDir base;
  const std::string no_engine = "unix://" + (base.path() / "no-engine.sock").string();
  test::ScopedEnv engine("DOCKER_HOST", no_engine);
  test::change_config([](config::ZentrixConfig& c) {
    c.daemon = config::default_daemon_config();
    c.daemon->backup_schedule.enabled = false;
    c.daemon->backup_schedule.interval_hours = 6;
    c.daemon->telemetry_interval_minutes = 5;
  });
  const auto host = task_file_host(base.path());
  {
    test::ApiDaemon daemon({{"DOCKER_HOST", no_engine}});
    ASSERT_TRUE(daemon.listening());
    const auto url = fmt::format("http://127.0.0.1:{}/api/health", daemon.port());
    EXPECT_EQ(status_of(host).dump(),
              Json({{"running", true},
                    {"docker_connected", false},
                    {"api_port", daemon.port()},
                    {"api_url", url},
                    {"backup_schedule_enabled", false},
                    {"backup_interval_hours", 6},
                    {"telemetry_interval_minutes", 5},
                    {"service_installed", false},
                    {"service_enabled", false},
                    {"service_pid", nullptr},
                    {"service_detail", "Daemon not installed."},
                    {"platform", "Linux (task file)"}})
                  .dump());
  }

  test::LoopbackHttpServer failing([](const test::HttpExchange&) { return test::HttpReply::text(500, "down"); });
  use_daemon_port(failing.port());
  Json status = status_of(host);
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(status["api_url"].is_null());
  EXPECT_EQ(status["api_port"], failing.port());

  test::LoopbackHttpServer* slow_server = nullptr;
  test::LoopbackHttpServer slow([&](const test::HttpExchange&) {
    slow_server->pause(3s);
    return test::HttpReply::json(200, R"({"status":"ok"})");
  });
  slow_server = &slow;
  use_daemon_port(slow.port());
  status = status_of(host);
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(status["api_url"].is_null());
}

// Port 9090 of its own: nothing answers there, whatever the host runs.
TEST(GuiDaemonDefaults, NoOrAnUnreadableConfigurationGivesTheDefaults) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::ScopedEnv engine("DOCKER_HOST", "unix://" + (base.path() / "no-engine.sock").string());
  const auto host = task_file_host(base.path());
  const auto expected = Json({{"running", false},
                              {"docker_connected", false},
                              {"api_port", 9090},
                              {"api_url", nullptr},
                              {"backup_schedule_enabled", true},
                              {"backup_interval_hours", 24},
                              {"telemetry_interval_minutes", 15},
                              {"service_installed", false},
                              {"service_enabled", false},
                              {"service_pid", nullptr},
                              {"service_detail", "Daemon not installed."},
                              {"platform", "Linux (task file)"}})
                            .dump();
  EXPECT_EQ(status_of(host).dump(), expected);
  test::write_text(base.path() / "zentrix.toml", "[daemon\nport = ");
  EXPECT_EQ(status_of(host).dump(), expected);
  // A configuration without a daemon section reads the same.
  test::write_text(base.path() / "zentrix.toml", "hospital_code = \"H1\"\n");
  EXPECT_EQ(status_of(host).dump(), expected);
}

// The real program as the boot task's daemon, in a network namespace of its own (port
// 9090) and, by its suite, a process namespace of its own: it counts every daemon it can
// see.
TEST(GuiDaemonService, InstallStartStatusStopRestartUninstall) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::TempDir install;  // 0700, root's: the boot task runs only a program no one else may change
  test::TempDir run;
  test::ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", run.path().string());
  test::ScopedEnv autostart("ZENTRIX_AUTOSTART_DIR", (run / "autostart").string());
  test::ScopedEnv engine("DOCKER_HOST", "unix://" + (run / "no-engine.sock").string());
  // The daemon's boot start asks the service manager for MySQL: the ones it finds first do
  // nothing.
  const auto tools = run / "host-tools";
  fs::create_directories(tools);
  for (const char* tool : {"service", "systemctl"}) {
    ASSERT_TRUE(os::write_file_atomic(tools / tool, "#!/bin/sh\nexit 0\n", 0755));
  }
  test::ScopedEnv path("PATH", tools.string() + ":" + os::env_or("PATH"));
  const fs::path exe = install / "zelv-zentrix";
  fs::copy_file(test::program_path(), exe);
  fs::permissions(exe, fs::perms(0755));
  const auto host = task_file_host(base.path(), exe);
  // Every process of this copy ends with the test, also one still starting.
  const test::EndProcessesOf end_ours(exe);
  test::LogCapture log("commands");
  const auto healthy = [] {
    // Generous: an ASan daemon starting on a loaded two-core machine can take many seconds.
    return test::wait_until(
        [] {
          net::HttpRequest health;
          health.url = "http://127.0.0.1:9090/api/health";
          health.total_timeout = 2s;
          auto answer = net::http_request(health);
          return answer && answer->status == 200;
        },
        90s);
  };
  const auto text = [](const std::string& t) { return "ok " + Json(t).dump(); };

  const auto installed = run_command(host, "install_daemon_service").answer;
  ASSERT_TRUE(installed.ok) << installed.json;
  EXPECT_TRUE(Json::parse(installed.json).get<std::string>().starts_with(
      "Zelv Zentrix installed and started. Without systemd nothing starts it at boot or restarts it on failure"))
      << installed.json;
  // Installed with a key: the daemon's API is closed from its first start.
  EXPECT_EQ(config::load_config().value().daemon.value().api_key.size(), 32u);
  ASSERT_TRUE(healthy());
  Json status = status_of(host);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["api_url"], "http://127.0.0.1:9090/api/health");
  EXPECT_EQ(status["service_installed"], true);
  // Without systemd nothing starts the daemon at boot: the install is not shown as enabled.
  EXPECT_EQ(status["service_enabled"], false);
  ASSERT_TRUE(status["service_pid"].is_number()) << status.dump();
  EXPECT_EQ(status["service_detail"], "state=RUNNING, auto_start=false");
  EXPECT_EQ(test::daemons_of(exe).size(), 1u);

  EXPECT_EQ(command_answer(host, "stop_daemon"), text("Zelv Zentrix stopped."));
  EXPECT_TRUE(test::daemons_of(exe).empty());
  status = status_of(host);
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(status["service_pid"].is_null());
  EXPECT_EQ(status["service_detail"], "state=STOPPED, auto_start=false");

  EXPECT_EQ(command_answer(host, "start_daemon"), text("Zelv Zentrix started."));
  ASSERT_TRUE(healthy());
  EXPECT_EQ(command_answer(host, "stop_daemon"), text("Zelv Zentrix stopped."));

  // Already stopped: the stop finds nothing, the start after the pause still runs.
  EXPECT_EQ(command_answer(host, "restart_daemon"), text("Zelv Zentrix started."));
  ASSERT_TRUE(healthy());
  EXPECT_EQ(test::daemons_of(exe).size(), 1u);

  EXPECT_EQ(command_answer(host, "uninstall_daemon_service"), text("Zelv Zentrix removed."));
  EXPECT_TRUE(test::daemons_of(exe).empty());
  EXPECT_FALSE(fs::exists(host.task_file));
  EXPECT_EQ(command_answer(host, "start_daemon"),
            test::error_of("Task start failed: " + host.task_file.string() + " does not exist"));

  for (const char* line : {"Installing daemon service", "Stopping daemon service", "Starting daemon service",
                           "Restarting daemon service", "Uninstalling daemon service"}) {
    EXPECT_GE(log.count_starting(line), 1u) << line;
  }
  EXPECT_EQ(log.count_starting("Install result: Zelv Zentrix installed and started. "), 1u);
}

}  // namespace
}  // namespace zentrix::gui_commands
