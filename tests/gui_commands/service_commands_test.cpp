// Service control, infra services, telemetry and image updates through the real
// dispatcher against the real peers: the Docker Engine, a JVM and the managed nginx.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "config/store.h"
#include "os/paths.h"
#include "os/process.h"
#include "platform/boot_task.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "services/control.h"
#include "services/native_process.h"
#include "support/api_daemon.h"
#include "support/command_call.h"
#include "support/daemon_process.h"
#include "support/docker_peer.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "webserver/nginx.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::command_answer;
using test::invalid_args_answer;
using test::error_of;

// The web server (nginx) started by the window would end with it: with a daemon running,
// its starts, stops and restarts are the daemon's; without one a start is refused and a
// stop runs here.
TEST(GuiInfraService, FileServerByTheDaemonAndTheRefusedNamesAndActions) {
  // Port 81 is the test's own in here.
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  chmod(base.path().c_str(), 0755);
  // The data tree stands apart from the base folder, as the settings want it.
  test::TempDir data;
  chmod(data.path().c_str(), 0755);
  test::write_text(config::nginx_html_dir() / "index.html", "app");
  test::write_text(data.path() / "tree/a.txt", "in the tree");
  config::ZentrixConfig config;
  config.zelv_data_path = (data.path() / "tree").string();
  ASSERT_TRUE(config::write_config(config));

  // The operation's own texts, without a display prefix.
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"Bogus","action":"restart"})"),
            error_of("Unknown infrastructure service 'Bogus' (known: Database, File Server)."));
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"nginx","action":"start"})"),
            error_of("Unknown infrastructure service 'nginx' (known: Database, File Server)."));
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"File Server","action":"reload"})"),
            error_of("Unknown action 'reload'."));
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"File Server"})"),
            invalid_args_answer("action", "control_infra_service", "missing field `action`"));
  const std::string refusal = error_of(commands::web_server_daemon_needed_text("File Server"));
  for (const char* action : {"start", "restart"}) {
    EXPECT_EQ(command_answer("control_infra_service", fmt::format(R"({{"name":"File Server","action":"{}"}})", action)),
              refusal)
        << action;
    EXPECT_FALSE(webserver::nginx_running()) << action;
  }
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"File Server","action":"stop"})"),
            "ok \"Web server stop requested (File Server on port 81).\"");

  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const auto daemons_nginx = [&] {
    const auto master = webserver::running_nginx_pid();
    const auto process = master ? os::read_process(*master) : std::nullopt;
    return process && static_cast<long>(process->ppid) == static_cast<long>(daemon.pid());
  };
  for (const char* action : {"start", "restart"}) {
    EXPECT_EQ(command_answer("control_infra_service", fmt::format(R"({{"name":"File Server","action":"{}"}})", action)),
              fmt::format("ok \"Web server {} requested (File Server on port 81).\"", action))
        << daemon.log();
    EXPECT_TRUE(daemons_nginx()) << action << daemon.log();
    EXPECT_EQ(test::raw_http(81, "GET", "/a.txt").body, "in the tree") << action;
  }
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"File Server","action":"stop"})"),
            "ok \"Web server stop requested (File Server on port 81).\"");
  EXPECT_FALSE(webserver::nginx_running());

  // A configuration that leaves the port-81 server out says so.
  test::change_config([](config::ZentrixConfig& c) { c.zelv_data_path.reset(); });
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"File Server","action":"start"})"),
            "ok \"Web server start requested; the File Server on port 81 is not served: no data folder is configured "
            "(zelv_data_path).\"");
  EXPECT_TRUE(daemons_nginx());
  EXPECT_EQ(test::raw_http(80, "GET", "/").body, "app");
  EXPECT_EQ(command_answer("control_infra_service", R"({"name":"File Server","action":"stop"})"),
            "ok \"Web server stop requested (File Server on port 81).\"");
}

TEST(GuiTelemetry, SnapshotOfTheHost) {
  // Without an engine the service list fails and the snapshot carries no services: the
  // host's own database and engine stay out of the test.
  test::TempBaseDir base;
  test::TempDir dir;
  test::ScopedEnv no_engine("DOCKER_HOST", "unix://" + (dir.path() / "no-engine.sock").string());
  config::ZentrixConfig config;
  config.deployment_mode = config::DeploymentMode::Docker;
  ASSERT_TRUE(config::write_config(config));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = command_answer("get_telemetry_snapshot");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const auto snapshot = ordered_json::parse(answer.substr(3));
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu_percent", "ram_gb", "disk_percent", "services"}));
  EXPECT_TRUE(snapshot["timestamp"].get<std::string>().ends_with("Z")) << answer;
  EXPECT_GT(snapshot["ram_gb"].get<double>(), 0.0);
  EXPECT_EQ(snapshot["services"], ordered_json::object());
}

TEST(GuiDockerControl, ContainersLogsAndRefusedNamesAndTags) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::ScopedEnv docker_host("DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  test::TempBaseDir base;
  test::TempDir work;
  const fs::path compose = work.path() / "docker-compose.yml";
  const std::string compose_text =
      "services:\n  pacs:\n    image: registry.example/zelv-pacs:1.0\n    container_name: zelv-pacs\n";
  test::write_text(compose, compose_text);
  test::change_config([&](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.docker_compose_path = compose.string();
  });
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(test::unique_name("gui"));
  test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", name, test::test_image(), "sh", "-c",
                   std::string("echo one; echo two; echo three; ") + test::kIdleScript});
  const auto state = [&] { return test::docker_ok({"inspect", "-f", "{{.State.Status}}", name}); };
  const std::string by_name = ordered_json{{"name", name}}.dump();

  EXPECT_EQ(command_answer("stop_service", by_name), "ok null");
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(services::is_manually_stopped(name));
  EXPECT_EQ(command_answer("start_service", by_name), "ok null");
  EXPECT_EQ(state(), "running");
  EXPECT_FALSE(services::is_manually_stopped(name));
  EXPECT_EQ(command_answer("restart_service", by_name), "ok null");
  EXPECT_EQ(state(), "running");

  const auto logs = [&](const ordered_json& extra) {
    ordered_json args{{"containerName", name}};
    args.update(extra);
    return command_answer("get_container_logs", args.dump());
  };
  ASSERT_TRUE(test::wait_until([&] { return logs({{"since", 0}}).find("three") != std::string::npos; },
                               std::chrono::seconds(30)));
  const auto last_two = ordered_json::parse(logs({{"tail", 2}, {"since", 0}}).substr(3)).get<std::string>();
  EXPECT_EQ(std::count(last_two.begin(), last_two.end(), '\n'), 2) << last_two;
  EXPECT_EQ(last_two.find("one"), std::string::npos) << last_two;
  // Nothing was written before 1970-01-01 00:00:01.
  EXPECT_EQ(logs({{"since", 0}, {"until", 1}}), "ok \"\"");

  // Names that would change the engine request's path or query reach no container.
  for (const std::string& bad : std::vector<std::string>{"a/b", "..", name + "?all=1"}) {
    for (const char* command : {"stop_service", "restart_service"}) {
      const auto answer = command_answer(command, ordered_json{{"name", bad}}.dump());
      EXPECT_TRUE(answer.starts_with("error \"Validation failed: ")) << bad << " " << command << ": " << answer;
    }
    const auto read = command_answer("get_container_logs", ordered_json{{"containerName", bad}}.dump());
    EXPECT_TRUE(read.starts_with("error \"Validation failed: ")) << read;
  }
  EXPECT_EQ(state(), "running");
  EXPECT_FALSE(services::is_manually_stopped(name));

  // An update needs a service of the compose file and a tag that keeps the file's meaning;
  // refused ones write and pull nothing.
  EXPECT_EQ(command_answer("update_docker_service", R"({"serviceName":"zelv-pacs"})"),
            invalid_args_answer("newTag", "update_docker_service", "missing field `newTag`"));
  EXPECT_EQ(command_answer("update_docker_service", R"({"serviceName":"zelv-pacs","newTag":"2.0\n    privileged: true"})"),
            error_of("Validation failed: Invalid image tag \"2.0\\n    privileged: true\""));
  const auto bogus = command_answer("update_docker_service", R"({"serviceName":"Bogus","newTag":"2.0"})");
  EXPECT_TRUE(bogus.starts_with("error \"Validation failed: Unknown service 'Bogus'. Valid services: ")) << bogus;
  EXPECT_EQ(command_answer("rollback_docker_service", R"({"serviceName":"Bogus"})"),
            error_of("Validation failed: Unknown service 'Bogus'"));
  EXPECT_EQ(test::read_text(compose), compose_text);

  // Without an engine the display text says so.
  test::ScopedEnv no_engine("DOCKER_HOST", "unix://" + (work.path() / "no-engine.sock").string());
  const std::string not_running = "Docker not running: no engine socket at " + (work.path() / "no-engine.sock").string();
  EXPECT_EQ(command_answer("start_service", by_name), error_of(not_running));
  EXPECT_EQ(command_answer("get_container_logs", ordered_json{{"containerName", name}}.dump()), error_of(not_running));
}

class GuiNativeService : public ::testing::Test {
 protected:
  static constexpr std::string_view kOrv = "zelv-orv";
  static constexpr std::uint16_t kOrvPort = 8082;

  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    ZENTRIX_REQUIRE_JAVA();
    test::change_config([](config::ZentrixConfig& c) {
      c.deployment_mode = config::DeploymentMode::Native;
      test::use_small_jvm_heap(c, kOrv);
    });
    config_ = config::load_config().value();
    ASSERT_TRUE(test::install_health_jar_as_orv(config_));
  }

  void TearDown() override {
    if (auto pid = process::read_pid_file(config_, kOrv)) (void)process::kill_process_tree(*pid);
  }

  std::optional<os::Pid> running_pid() const {
    auto pid = process::read_pid_file(config_, kOrv);
    if (!pid || !os::pid_alive(*pid)) return std::nullopt;
    return pid;
  }

  static bool answers() {
    return test::wait_until([] { return test::raw_http(kOrvPort, "GET", "/actuator/health").status == 200; },
                            std::chrono::seconds(60));
  }

  test::TempBaseDir base_;
  config::ZentrixConfig config_;
};

// A JVM started by the window would end with it: the daemon starts, stops and restarts
// the service, and without the daemon a start is refused with the reason.
TEST_F(GuiNativeService, StartStopRestartByTheDaemonAndTheManualStopSet) {
  const std::string orv = R"({"name":"zelv-orv"})";
  const std::string refusal = error_of(commands::daemon_needed_text(kOrv));
  for (const char* command : {"start_service", "restart_service"}) {
    EXPECT_EQ(command_answer(command, orv), refusal) << command;
    EXPECT_FALSE(running_pid()) << command;
  }

  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const auto daemons = [&](os::Pid service) {
    const auto process = os::read_process(service);
    return process && static_cast<long>(process->ppid) == static_cast<long>(daemon.pid());
  };
  EXPECT_EQ(command_answer("start_service", orv), "ok null");
  ASSERT_TRUE(answers()) << daemon.log();
  const auto first = running_pid();
  ASSERT_TRUE(first);
  EXPECT_TRUE(daemons(*first)) << daemon.log();

  EXPECT_EQ(command_answer("stop_service", orv), "ok null");
  EXPECT_FALSE(os::pid_alive(*first));
  EXPECT_TRUE(services::is_manually_stopped(kOrv));
  EXPECT_TRUE(services::wait_port_free(kOrvPort, 0));

  EXPECT_EQ(command_answer("restart_service", orv), "ok null");
  EXPECT_FALSE(services::is_manually_stopped(kOrv));
  ASSERT_TRUE(answers()) << daemon.log();
  const auto second = running_pid();
  ASSERT_TRUE(second);
  EXPECT_TRUE(daemons(*second)) << daemon.log();

  const auto unknown = command_answer("start_service", R"({"name":"zelv-nope"})");
  EXPECT_TRUE(unknown.starts_with("error \"")) << unknown;
  EXPECT_EQ(command_answer("start_service", "{}"), invalid_args_answer("name", "start_service", "missing field `name`"));
}

// The set-up step's services would end with the window too: the daemon runs the step and
// its JVMs are its children; the page gets the actions as progress events. Without a
// daemon the step starts it first (the daemon service's install), and a daemon that
// cannot be started is a refusal that starts nothing.
TEST_F(GuiNativeService, SetupStepStartsTheServicesInTheDaemon) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root");
  test::TempDir run;
  test::ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", run.path().string());
  test::ScopedEnv autostart("ZENTRIX_AUTOSTART_DIR", (run / "autostart").string());
  const auto orv_is_the_daemons = [&](pid_t daemon) {
    const auto pid = running_pid();
    if (!pid) return false;
    const auto process = os::read_process(*pid);
    return process && static_cast<long>(process->ppid) == static_cast<long>(daemon);
  };
  const auto orv_started = [](const test::CommandRun& step) {
    EXPECT_TRUE(step.answer.ok) << step.answer.json;
    const auto actions = ordered_json::parse(step.answer.json, nullptr, false);
    EXPECT_TRUE(actions.is_array()) << step.answer.json;
    if (!actions.is_array()) return;
    EXPECT_NE(std::find(actions.begin(), actions.end(),
                        ordered_json{{"service", kOrv}, {"action", "started"}, {"success", true}, {"message", "Started"}}),
              actions.end())
        << step.answer.json;
    // Each action reaches the page as its progress event, in order.
    ASSERT_EQ(step.events.size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(step.events[i], "native-service-progress " + actions[i].dump());
    }
  };

  // No daemon, and none can be started: nothing is started here.
  const platform::BootHost no_program{.systemd = false, .unit_dir = {}, .task_file = base_.path() / "boot-task.json",
                                      .executable = {}, .executable_error = "not given", .root = true};
  const auto refused = test::run_command(no_program, "setup_start_native_services").answer;
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.json.starts_with(
      R"("The native services were not started: started by this window they would end with it, and the daemon that )"
      R"(keeps them running could not be started: )"))
      << refused.json;
  EXPECT_FALSE(running_pid());

  {
    test::ApiDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    const auto step = test::run_command(no_program, "setup_start_native_services");
    orv_started(step);
    EXPECT_TRUE(orv_is_the_daemons(daemon.pid())) << daemon.log();
    ASSERT_TRUE(answers()) << daemon.log();
  }
  // The daemon's services ended with it.
  ASSERT_TRUE(test::wait_until([&] { return !running_pid(); }, std::chrono::seconds(30)));

  // No daemon: the step installs and starts it, then hands the start over.
  test::TempDir install;  // 0700, root's: the boot task runs only a program no one else may change
  const fs::path exe = install / "zelv-zentrix";
  fs::copy_file(test::program_path(), exe);
  fs::permissions(exe, fs::perms(0755));
  const test::EndProcessesOf end_ours(exe);
  const platform::BootHost host{.systemd = false, .unit_dir = {}, .task_file = base_.path() / "boot-task.json",
                                .executable = exe, .executable_error = "", .root = true};
  const auto step = test::run_command(host, "setup_start_native_services");
  orv_started(step);
  const auto daemons = test::daemons_of(exe);
  ASSERT_EQ(daemons.size(), 1u) << test::describe_processes(test::processes_of(exe));
  EXPECT_TRUE(orv_is_the_daemons(static_cast<pid_t>(daemons.front())));
  EXPECT_TRUE(answers());
}

}  // namespace
}  // namespace zentrix
