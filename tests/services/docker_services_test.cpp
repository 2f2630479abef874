// Docker-mode listing and control against the real engine that scripts/test starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "config/store.h"
#include "os/file.h"
#include "services/compose_run.h"
#include "services/control.h"
#include "services/listing.h"
#include "support/docker_peer.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

using test::docker_ok;
using test::ScopedEnv;

#define REQUIRE_DOCKER() ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST")

// A base directory with a docker-mode zentrix.toml, and DOCKER_HOST aimed at the test engine.
struct DockerModeEnv {
  test::TempBaseDir base;
  ScopedEnv host{"DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST")};

  explicit DockerModeEnv(std::string compose_path = {}) {
    config::ZentrixConfig cfg;
    cfg.deployment_mode = config::DeploymentMode::Docker;
    cfg.docker_compose_path = std::move(compose_path);
    EXPECT_TRUE(config::write_config(cfg));
  }
};

const ServiceInfo* row_of(const std::vector<ServiceInfo>& rows, const std::string& container) {
  for (const auto& r : rows) {
    if (r.container_name == container) return &r;
  }
  return nullptr;
}

// A MySQL container stands for the database in every listing of the engine, so the tests
// that look at the database row take turns.
os::InterProcessLock database_row_turn() {
  return os::InterProcessLock::acquire(std::filesystem::temp_directory_path() / "zentrix-test-database-row").value();
}

const std::string kIdle = "trap 'exit 0' TERM; while true; do sleep 1; done";

std::string image_base() { return test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"); }

TEST(DockerListing, ContainersInEveryState) {
  REQUIRE_DOCKER();
  const auto turn = database_row_turn();
  test::ScopedDockerNetns netns;  // published ports answer inside the engine's namespace
  DockerModeEnv env;
  const std::string u = test::unique_name();
  test::ScopedImageTag pelvan("local/zelv-pelvan-" + u), auth("local/zelv-auth-" + u), orv("local/zelv-orv-" + u),
      pacs("local/zelv-pacs-" + u), comm("local/zelv-comm-" + u), realtime("local/zelv-realtime-" + u),
      tarvik("local/zelv-tarvik-" + u), bridge("local/zelv-bridge-" + u);
  test::ContainerJanitor janitor;
  const std::string up = janitor.add(u + "-up"), svc_only = janitor.add(u + "-svc"), exited = janitor.add(u + "-exited"),
                    created = janitor.add(u + "-created"), restarting = janitor.add(u + "-restarting"),
                    healthy = janitor.add(u + "-healthy"), unhealthy = janitor.add(u + "-unhealthy"),
                    paused = janitor.add(u + "-paused"), stranger = janitor.add(u + "-stranger");
  const std::uint16_t p_svc = test::free_tcp_port(), p_mgmt = test::free_tcp_port(), p_auth = test::free_tcp_port();

  // Answers its actuator with UP on the published management port.
  docker_ok({"run", "-d", "--pull", "never", "--name", up, "-p", fmt::format("{}:8081", p_svc), "-p",
             fmt::format("{}:9081", p_mgmt), pelvan.ref(), "sh", "-c",
             R"(mkdir -p /w/actuator && echo '{"status":"UP"}' > /w/actuator/health && httpd -f -p 9081 -h /w)"});
  // Publishes and answers its service port only.
  docker_ok({"run", "-d", "--pull", "never", "--name", svc_only, "-p", fmt::format("{}:8080", p_auth), auth.ref(), "sh",
             "-c", "mkdir -p /w && httpd -f -p 8080 -h /w"});
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", exited, orv.ref(), "true"});
  docker_ok({"create", "--pull", "never", "--network", "none", "--name", created, pacs.ref(), "sh", "-c", kIdle});
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--restart", "always", "--name", restarting, comm.ref(),
             "false"});
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--health-cmd", "true", "--health-interval", "1s",
             "--name", healthy, realtime.ref(), "sh", "-c", kIdle});
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--health-cmd", "false", "--health-interval", "1s",
             "--health-retries", "1", "--name", unhealthy, tarvik.ref(), "sh", "-c", kIdle});
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", stranger, image_base(), "sh", "-c", kIdle});
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", paused, bridge.ref(), "sh", "-c", kIdle});
  const bool pause_works = test::docker_cli({"pause", paused}).success();

  ASSERT_TRUE(test::wait_inspect(exited, "{{.State.Status}}", [](const std::string& s) { return s == "exited"; }));
  ASSERT_TRUE(test::wait_inspect(restarting, "{{.State.Status}}", [](const std::string& s) { return s == "restarting"; }));
  ASSERT_TRUE(test::wait_inspect(healthy, "{{.State.Health.Status}}", [](const std::string& s) { return s == "healthy"; }));
  ASSERT_TRUE(test::wait_inspect(unhealthy, "{{.State.Health.Status}}", [](const std::string& s) { return s == "unhealthy"; }));
  // httpd needs a moment before it answers.
  for (int i = 0; i < 100; ++i) {
    auto rows = list_services();
    ASSERT_TRUE(rows) << rows.error().to_string();
    const ServiceInfo* r = row_of(*rows, up);
    if (r != nullptr && r->health == ServiceHealth::Healthy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  auto listed = list_services();
  ASSERT_TRUE(listed) << listed.error().to_string();
  const auto& rows = *listed;
  // Without a MySQL container the host's database row leads, before the sorted rows.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().name, "Database");
  EXPECT_TRUE(rows.front().infra);
  EXPECT_TRUE(std::is_sorted(rows.begin() + 1, rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_EQ(row_of(rows, stranger), nullptr);

  const ServiceInfo* r = row_of(rows, up);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "Pelvan (Backend)");
  EXPECT_EQ(r->image, pelvan.ref());
  EXPECT_EQ(r->status, ServiceStatus::Running);
  EXPECT_EQ(r->health, ServiceHealth::Healthy);
  EXPECT_TRUE(r->health_response_ms.has_value());
  EXPECT_EQ(r->detail, std::nullopt);
  EXPECT_TRUE(r->uptime.has_value());
  std::vector<std::string> expected_ports = {fmt::format("{}:8081", p_svc), fmt::format("{}:9081", p_mgmt)};
  std::sort(expected_ports.begin(), expected_ports.end());
  EXPECT_EQ(r->ports, expected_ports);
  EXPECT_FALSE(r->infra);

  r = row_of(rows, svc_only);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "Auth");
  EXPECT_EQ(r->health, std::nullopt);
  EXPECT_EQ(r->detail, fmt::format("Running on :{}; its actuator port isn't published: health unknown.", p_auth));
  EXPECT_EQ(r->ports, (std::vector<std::string>{fmt::format("{}:8080", p_auth)}));

  r = row_of(rows, exited);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, ServiceStatus::Stopped);
  EXPECT_EQ(r->health, std::nullopt);
  EXPECT_EQ(r->uptime, std::nullopt);
  EXPECT_EQ(r->ports, (std::vector<std::string>{"8082:8082"}));

  r = row_of(rows, created);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, ServiceStatus::Starting);

  r = row_of(rows, restarting);
  ASSERT_NE(r, nullptr);
  // The engine keeps restarting it: said as an error, whether the engine shows it
  // restarting or running for the instant between two restarts.
  EXPECT_EQ(r->status, ServiceStatus::Error);
  EXPECT_TRUE(r->detail.value_or("").starts_with("Keeps restarting: the container engine restarted it "))
      << r->detail.value_or("");

  r = row_of(rows, healthy);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "Realtime");
  EXPECT_EQ(r->health, ServiceHealth::Healthy);  // from the engine: nothing answers its actuator or port
  EXPECT_EQ(r->health_response_ms, std::nullopt);

  r = row_of(rows, unhealthy);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->health, ServiceHealth::Unhealthy);

  if (pause_works) {
    r = row_of(rows, paused);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, ServiceStatus::Error);
    EXPECT_EQ(r->health, std::nullopt);
    test::docker_cli({"unpause", paused});
  }
}

TEST(DockerListing, ComposeFileFiltersRunningServicesOfOtherProjects) {
  REQUIRE_DOCKER();
  test::TempDir dir;
  const std::string u = test::unique_name();
  test::ScopedImageTag orv("local/zelv-orv-" + u), counter("local/zelv-counter-" + u);
  const std::string project = u + "p";
  test::write_text(dir / "stack.yml", fmt::format("version: '2.4'\nservices:\n  web:\n    image: {}\n    network_mode: none\n"
                                                  "    command: [\"sh\", \"-c\", \"{}\"]\n"
                                                  "  extra:\n    image: {}\n    network_mode: none\n"
                                                  "    command: [\"sh\", \"-c\", \"{}\"]\n",
                                                  orv.ref(), kIdle, counter.ref(), kIdle));
  // The configured compose file defines web (and a service nobody runs), not extra.
  test::write_text(dir / "ours" / "compose.yml", "services:\n  web:\n    image: x\n  db:\n    image: y\n");
  DockerModeEnv env((dir / "ours" / "compose.yml").string());
  ScopedEnv docker_config("DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG"));
  const std::string file = (dir / "stack.yml").string();
  struct Down {
    std::string file, project;
    ~Down() { test::docker_cli({"compose", "-f", file, "-p", project, "down", "-t", "1"}); }
  } down{file, project};
  docker_ok({"compose", "-f", file, "-p", project, "up", "-d"});

  auto client = connect_docker();
  ASSERT_TRUE(client);
  auto containers = client->list_containers(true);
  ASSERT_TRUE(containers);
  std::string web, extra;
  for (const auto& c : *containers) {
    if (clients::is_compose_container(c, project, "web")) web = c.name();
    if (clients::is_compose_container(c, project, "extra")) extra = c.name();
  }
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE(extra.empty());
  EXPECT_EQ(web, project + "_web_1");  // compose v1 naming here; the labels found it

  auto rows = list_services();
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_NE(row_of(*rows, web), nullptr);
  EXPECT_EQ(row_of(*rows, web)->name, "ORV");
  EXPECT_EQ(row_of(*rows, extra), nullptr);

  // Stopped, it is listed again: only running containers are filtered.
  docker_ok({"stop", "-t", "1", extra});
  rows = list_services();
  ASSERT_TRUE(rows);
  ASSERT_NE(row_of(*rows, extra), nullptr);
  EXPECT_EQ(row_of(*rows, extra)->status, ServiceStatus::Stopped);

  // Without a readable compose file there is no filter.
  docker_ok({"start", extra});
  {
    DockerModeEnv no_file((dir / "missing" / "compose.yml").string());
    rows = list_services();
    ASSERT_TRUE(rows);
    EXPECT_NE(row_of(*rows, extra), nullptr);
  }
}

TEST(DockerListing, MySqlContainerStandsForTheDatabase) {
  REQUIRE_DOCKER();
  const auto turn = database_row_turn();
  DockerModeEnv env;
  const std::string u = test::unique_name();
  test::ScopedImageTag mysql("local/" + u + "/mysql");
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(u + "-db");
  docker_ok({"create", "--pull", "never", "--network", "none", "--name", name, mysql.ref(), "true"});
  auto rows = list_services();
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_NE(row_of(*rows, name), nullptr);
  EXPECT_EQ(row_of(*rows, name)->name, "MySQL");
  for (const auto& r : *rows) EXPECT_NE(r.name, "Database");
}

TEST(DockerControl, StartStopRestartAndTheManualStopSet) {
  REQUIRE_DOCKER();
  DockerModeEnv env;
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(test::unique_name("ctl"));
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", name, image_base(), "sh", "-c", kIdle});
  auto state = [&] { return docker_ok({"inspect", "-f", "{{.State.Status}}", name}); };

  EXPECT_TRUE(start_managed_service(config::load_config().value(), name));  // already running: fine, and nothing marked
  EXPECT_FALSE(std::filesystem::exists(manual_stop_path()));

  ASSERT_TRUE(stop_managed_service(config::load_config().value(), name));
  EXPECT_EQ(state(), "exited");
  EXPECT_TRUE(is_manually_stopped(name));
  EXPECT_EQ(test::read_text(manual_stop_path()), "[\"" + name + "\"]");
  ASSERT_TRUE(stop_managed_service(config::load_config().value(), name));  // already stopped: still success, still marked
  EXPECT_TRUE(is_manually_stopped(name));

  ASSERT_TRUE(start_managed_service(config::load_config().value(), name));
  EXPECT_EQ(state(), "running");
  EXPECT_FALSE(is_manually_stopped(name));

  mark_manually_stopped(name);
  ASSERT_TRUE(restart_managed_service(config::load_config().value(), name));
  EXPECT_EQ(state(), "running");
  EXPECT_FALSE(is_manually_stopped(name));

  // A failed stop marks nothing and reports the engine's text.
  const std::string absent = test::unique_name("absent");
  auto missing = stop_managed_service(config::load_config().value(), absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Docker);
  EXPECT_NE(missing.error().message.find("No such container"), std::string::npos) << missing.error().message;
  EXPECT_FALSE(is_manually_stopped(absent));
  // A failed start has still cleared the mark.
  mark_manually_stopped(absent);
  EXPECT_FALSE(start_managed_service(config::load_config().value(), absent));
  EXPECT_FALSE(is_manually_stopped(absent));

  // Names that could reach another engine endpoint are refused before any request.
  for (const char* bad : {"../../images/json", "x?force=1", "a/b", ""}) {
    auto r = stop_managed_service(config::load_config().value(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Validation) << bad;
    EXPECT_FALSE(is_manually_stopped(bad));
  }
}

// A container that ignores its stop signal takes the whole stop time: the mark is there
// while the engine is still at it, so a command line killed meanwhile leaves the container
// marked (the stop goes through) and nothing starts it again.
TEST(DockerControl, TheMarkIsWrittenBeforeASlowStopIsAsked) {
  REQUIRE_DOCKER();
  DockerModeEnv env;
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(test::unique_name("slow"));
  docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", name, image_base(), "sh", "-c",
             "trap '' TERM; while true; do sleep 1; done"});
  auto stopping = std::async(std::launch::async,
                             [&] { return stop_managed_service(config::load_config().value(), name); });
  ASSERT_TRUE(test::wait_until([&] { return is_manually_stopped(name); }, std::chrono::seconds(60)));
  EXPECT_EQ(docker_ok({"inspect", "-f", "{{.State.Status}}", name}), "running") << "marked before the stop ended";
  // The engine ends it now rather than after the stop time.
  docker_ok({"kill", name});
  const auto stopped = stopping.get();
  EXPECT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_TRUE(is_manually_stopped(name));
}

// A failed compose run is one line: the last line compose wrote (a traceback or a list of
// pulls ends with the reason) and the step; a longer answer's end goes to the log.
TEST(ComposeRun, AFailedRunIsSaidInOneLineWithItsStep) {
  test::TempDir dir;
  const auto compose = dir / "docker-compose.yml";
  test::write_text(compose, "services:\n  idle:\n    image: local/bb:1\n");
  DockerModeEnv env(compose.string());
  // A docker whose compose plug-in answers its version and fails every run with `answer`.
  const auto docker_saying = [&](const std::string& answer) {
    ASSERT_TRUE(os::write_file_atomic(dir / "docker",
                                      "#!/bin/sh\n[ \"$2\" = version ] && exit 0\nprintf '" + answer + "' >&2\nexit 1\n",
                                      0755));
  };
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  struct Case {
    const char* what;
    std::string answer;  // printf's format
    std::string said;
    const char* logged;  // the start of the log line; none when nothing is logged
  };
  std::string traceback = "Traceback (most recent call last):\\n";
  for (int i = 0; i < 80; ++i) traceback += "  File \"compose/cli/main.py\", line 81, in main\\n";
  traceback += "docker.errors.DockerException: Error while fetching server API version\\n";
  const Case cases[] = {
      {"a traceback", traceback,
       "docker compose failed: docker.errors.DockerException: Error while fetching server API version (at `up -d "
       "idle`; the end of its output is in the log)",
       "docker compose up -d idle failed; the end of its output:"},
      {"one line", "no such service: idle\\n", "docker compose failed: no such service: idle (at `up -d idle`)",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(docker_saying(c.answer));
    test::LogCapture log("services");
    const auto ran = run_docker_compose(compose, {"up", "-d", "idle"});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, c.said);
    EXPECT_EQ(ran.error().message.find('\n'), std::string::npos);
    if (c.logged) {
      EXPECT_EQ(log.count_starting(c.logged), 1u);
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
  }
}

TEST(DockerControl, EngineDownAndBrokenConfiguration) {
  test::TempDir dir;
  DockerModeEnv env;
  ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string());

  auto rows = list_services();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, ErrorKind::DockerNotRunning);

  mark_manually_stopped("backend");
  auto started = start_managed_service(config::load_config().value(), "backend");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ErrorKind::DockerNotRunning);
  EXPECT_FALSE(is_manually_stopped("backend"));
  auto stopped = stop_managed_service(config::load_config().value(), "backend");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::DockerNotRunning);
  EXPECT_FALSE(is_manually_stopped("backend"));

  // A configuration that cannot be read is returned as it is.
  test::write_text(config::config_path(), "deployment_mode = [\n");
  const auto load_error = config::load_config().error();
  EXPECT_EQ(list_services().error(), load_error);
}

}  // namespace
}  // namespace zentrix::services
