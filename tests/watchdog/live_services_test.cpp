// The watchdog on the program's own sources against real services: a JVM of the test JAR
// as a native service in a network namespace of the test's own, and a known container on
// the test engine. The host's service tools are replaced by a script that records its
// arguments, so that reviving the database row never touches the machine's own server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "config/store.h"
#include "infra/infra.h"
#include "os/environment.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "services/control.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "support/cloud_fake.h"
#include "support/docker_peer.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "watchdog/watchdog.h"

namespace zentrix::watchdog {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// `service` and `systemctl` first on PATH, each appending its arguments to one file.
class RecordingServiceTools {
 public:
  RecordingServiceTools() {
    for (const char* tool : {"service", "systemctl"}) {
      test::write_text(dir_ / tool, "#!/bin/sh\necho \"$*\" >> '" + calls_file().string() + "'\nexit 0\n");
      chmod((dir_ / tool).c_str(), 0755);
    }
  }
  fs::path calls_file() const { return dir_ / "calls"; }
  std::string calls() const { return fs::exists(calls_file()) ? test::read_text(calls_file()) : ""; }

 private:
  test::TempDir dir_;
  test::ScopedEnv path_{"PATH", dir_.path().string() + ":" + os::env_or("PATH")};
};

struct AlertDoc {
  std::string id, severity, category, title, message;
  bool resolved = false;
};

// The alert documents of hospital H1 in the fake, with one of these titles.
std::vector<AlertDoc> alerts_titled(const test::CloudFake& cloud, const std::string& title) {
  std::vector<AlertDoc> out;
  for (const auto& path : cloud.collection_paths("hospital/H1/alerts")) {
    const auto f = cloud.document_fields(path);
    if (!f || (*f)["title"].value("stringValue", "") != title) continue;
    out.push_back({path.substr(path.rfind('/') + 1), (*f)["severity"].value("stringValue", ""),
                   (*f)["category"].value("stringValue", ""), (*f)["title"].value("stringValue", ""),
                   (*f)["message"].value("stringValue", ""),
                   f->contains("resolved") && (*f)["resolved"].value("booleanValue", false)});
  }
  return out;
}

// Runs cycles until `done` holds, up to `bound`; a service that was just started is
// "starting" for a few cycles.
bool cycle_until(WatchdogState& state, const WatchdogSources& sources, const std::function<bool()>& done,
                 std::chrono::seconds bound = 120s) {
  return test::wait_until(
      [&] {
        watchdog_cycle(state, sources);
        return done();
      },
      bound);
}

constexpr std::string_view kJvmService = "zelv-orv";
constexpr std::uint16_t kJvmPort = 8082;

class WatchdogJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    ZENTRIX_REQUIRE_JAVA();
    cloud_.emplace();  // its server thread starts inside the namespace
    endpoints_ = cloud_->endpoints();
    ASSERT_TRUE(cloud_->install_key("H1"));
    test::change_config([](config::ZentrixConfig& c) {
      c.deployment_mode = config::DeploymentMode::Native;
      c.telemetry_enabled = false;
      test::use_small_jvm_heap(c, kJvmService);
    });
    config_ = config::load_config().value();
    ASSERT_TRUE(test::install_health_jar_as_orv(config_));
    services::clear_native_name_cache();
  }
  void TearDown() override {
    if (auto pid = process::read_pid_file(config_, kJvmService)) (void)process::kill_process_tree(*pid);
  }

  static bool answers() {
    return test::wait_until([] { return test::raw_http(kJvmPort, "GET", "/actuator/health").status == 200; }, 60s);
  }
  std::optional<os::Pid> live_pid() const {
    auto pid = process::read_pid_file(config_, kJvmService);
    if (!pid || !os::pid_alive(*pid)) return std::nullopt;
    return pid;
  }

  RecordingServiceTools tools_;
  test::TempBaseDir base_;
  std::optional<test::CloudFake> cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  config::ZentrixConfig config_;
};

TEST_F(WatchdogJvm, AKilledJvmIsStartedNextCycleAndResolvedOnceHealthy) {
  ASSERT_TRUE(services::start_managed_service(config_, kJvmService));
  ASSERT_TRUE(answers());
  const auto first = live_pid();
  ASSERT_TRUE(first);

  // A database that is started but does not come up is given 2 s here.
  const WatchdogSources sources = live_watchdog_sources(2s);
  WatchdogState state;
  // A healthy service is left alone.
  watchdog_cycle(state, sources);
  EXPECT_EQ(live_pid(), first);
  EXPECT_TRUE(alerts_titled(*cloud_, "Auto-restarted: zelv-orv").empty());

  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return !os::pid_alive(*first); }, 30s));
  watchdog_cycle(state, sources);
  const auto second = live_pid();
  ASSERT_TRUE(second) << "the watchdog started the service again";
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(answers());
  auto raised = alerts_titled(*cloud_, "Auto-restarted: zelv-orv");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].severity, "warning");
  EXPECT_EQ(raised[0].category, "service_restart");
  EXPECT_EQ(raised[0].message, "Service zelv-orv was stopped and was automatically restarted by the watchdog.");
  EXPECT_FALSE(raised[0].resolved);

  // Once it reports healthy, the alert is closed with one notice, and later cycles leave
  // the running service alone.
  ASSERT_TRUE(cycle_until(state, sources, [&] { return alerts_titled(*cloud_, "Auto-restarted: zelv-orv")[0].resolved; }));
  const auto notices = alerts_titled(*cloud_, "Resolved: zelv-orv is running again");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].severity, "info");
  EXPECT_EQ(notices[0].category, "service_recovered");
  EXPECT_EQ(notices[0].message, "Service zelv-orv is back up and reporting healthy.");
  watchdog_cycle(state, sources);
  EXPECT_EQ(live_pid(), second);
  EXPECT_EQ(alerts_titled(*cloud_, "Auto-restarted: zelv-orv").size(), 1u);

  // Nothing answers on the database port in this namespace: the host's service manager
  // takes the database's start, but the database does not come up, which is said as a
  // failure, not as a restart.
  const auto db_service = infra::find_mysql_service_name();
  if (db_service) {
    EXPECT_NE(tools_.calls().find("start"), std::string::npos) << tools_.calls();
    EXPECT_NE(tools_.calls().find(*db_service), std::string::npos) << tools_.calls();
    EXPECT_TRUE(alerts_titled(*cloud_, "Auto-restarted: Database").empty());
    const auto down = alerts_titled(*cloud_, "Service down: Database");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].severity, "critical");
    EXPECT_TRUE(down[0].message.starts_with(
        "Service Database is stopped and auto-restart failed: it was started but is not up 2 s later: "))
        << down[0].message;
  } else {
    const auto down = alerts_titled(*cloud_, "Service down: Database");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].message,
              "Service Database is stopped and auto-restart failed: Database is not installed (no MySQL service found).");
  }
}

// A known container stopped behind the program's back is started again; one stopped by
// the operator stays stopped.
TEST(WatchdogContainer, AStoppedContainerIsStartedAndResolvedAManualStopIsKept) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  RecordingServiceTools tools;
  test::TempBaseDir base;
  test::CloudFake cloud;
  const auto endpoints = cloud.endpoints();
  ASSERT_TRUE(cloud.install_key("H1"));
  test::ScopedEnv docker_host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  test::change_config([](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.telemetry_enabled = false;
  });

  const std::string u = test::unique_name();
  test::ScopedImageTag orv("local/zelv-orv-" + u);
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(u + "-orv");
  test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", name, orv.ref(), "sh", "-c",
                   "trap 'exit 0' TERM; while true; do sleep 1; done"});
  const auto pid_of = [&] { return test::docker_ok({"inspect", "-f", "{{.State.Pid}}", name}); };
  const std::string first = pid_of();

  // The real listing, kept to this test's container: the engine is shared with other tests.
  WatchdogSources sources = live_watchdog_sources();
  sources.list_services = [all = sources.list_services, &name]() -> Result<std::vector<services::ServiceInfo>> {
    auto rows = all();
    if (!rows) return rows;
    std::erase_if(*rows, [&](const services::ServiceInfo& s) { return s.container_name != name; });
    return rows;
  };
  ASSERT_EQ(sources.list_services()->size(), 1u);
  const std::string row = sources.list_services()->front().name;
  WatchdogState state;

  test::docker_ok({"stop", "-t", "1", name});
  watchdog_cycle(state, sources);
  EXPECT_EQ(test::docker_ok({"inspect", "-f", "{{.State.Status}}", name}), "running");
  EXPECT_NE(pid_of(), first);
  auto raised = alerts_titled(cloud, "Auto-restarted: " + row);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].category, "service_restart");
  EXPECT_EQ(raised[0].message, "Service " + row + " was stopped and was automatically restarted by the watchdog.");

  ASSERT_TRUE(cycle_until(state, sources, [&] { return alerts_titled(cloud, "Auto-restarted: " + row)[0].resolved; }));
  const auto notices = alerts_titled(cloud, "Resolved: " + row + " is running again");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].category, "service_recovered");

  test::docker_ok({"stop", "-t", "1", name});
  services::mark_manually_stopped(name);
  watchdog_cycle(state, sources);
  watchdog_cycle(state, sources);
  EXPECT_EQ(test::docker_ok({"inspect", "-f", "{{.State.Status}}", name}), "exited");
  EXPECT_EQ(alerts_titled(cloud, "Auto-restarted: " + row).size(), 1u);
  // The database row is only looked at here (its status asked); a container is the
  // engine's to start, never the host service manager's.
  EXPECT_EQ(tools.calls().find("start"), std::string::npos) << tools.calls();
}

}  // namespace
}  // namespace zentrix::watchdog
