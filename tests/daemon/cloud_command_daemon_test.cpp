// The real program in daemon mode with the test engine and the loopback cloud: the boot
// start leaves a container stopped on purpose alone, and a start command left in the
// cloud brings it up. Without an engine: commands whose daemon was stopped or killed
// while it held them are settled at its next start.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/time_text.h"
#include "config/store.h"
#include "services/control.h"
#include "support/cloud_fake.h"
#include "support/daemon_process.h"
#include "support/docker_peer.h"
#include "support/ports.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

using namespace std::chrono_literals;

TEST(DaemonCloudCommands, AStartCommandEndsAManualStop) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  const auto port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.telemetry_enabled = false;
    c.deployment_mode = config::DeploymentMode::Docker;
    config::DaemonConfig daemon;
    daemon.port = port;
    c.daemon = daemon;
  });

  const std::string u = test::unique_name();
  test::ScopedImageTag orv("local/zelv-orv-" + u);
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(u + "-orv");
  test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--name", name, orv.ref(), "sh", "-c",
                   "trap 'exit 0' TERM; while true; do sleep 1; done"});
  test::docker_ok({"stop", "-t", "1", name});
  services::mark_manually_stopped(name);

  nlohmann::ordered_json command = {
      {"status", {{"stringValue", "pending"}}},
      {"type", {{"stringValue", "start_service"}}},
      {"created_at", {{"stringValue", base::now_rfc3339(base::TimeSuffix::Z)}}},
      {"params", {{"mapValue", {{"fields", {{"service_name", {{"stringValue", name}}}}}}}}}};

  test::DaemonProcess daemon(base.path(), {{"ZENTRIX_RUNTIME_DIR", (base.path() / "run").string()},
                                           {"DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST")},
                                           {"FIRESTORE_EMULATOR_HOST", cloud.host_port()},
                                           {"STORAGE_EMULATOR_HOST", cloud.host_port()}});
  ASSERT_TRUE(daemon.wait_for_log(" skipped (manual stop), ")) << daemon.log();
  EXPECT_NE(daemon.log().find(" 1 skipped (manual stop), "), std::string::npos) << daemon.log();
  // Only now is the command left in the cloud: had the listener taken it during a slow boot
  // start (other containers on the engine), the mark would be gone before the boot start
  // looked at it.
  cloud.put_document("hospital/H1/commands/start1", command);
  ASSERT_TRUE(daemon.wait_for_log("Command listener started: polling every 10s")) << daemon.log();

  auto status = [&] {
    const auto fields = cloud.document_fields("hospital/H1/commands/start1");
    return fields ? (*fields)["status"].value("stringValue", "") : "";
  };
  ASSERT_TRUE(test::wait_until([&] { return status() == "completed"; }, 120s)) << daemon.log();
  EXPECT_EQ((*cloud.document_fields("hospital/H1/commands/start1"))["result"]["stringValue"],
            "Service '" + name + "' started successfully");
  EXPECT_TRUE(test::wait_inspect(name, "{{.State.Status}}", [](const std::string& s) { return s == "running"; }));
  EXPECT_FALSE(services::is_manually_stopped(name));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(60s), 0) << daemon.log();
  EXPECT_NE(daemon.log().find("Daemon shut down gracefully"), std::string::npos);
}

nlohmann::ordered_json pending_command(const std::string& type) {
  return {{"status", {{"stringValue", "pending"}}},
          {"type", {{"stringValue", type}}},
          {"created_at", {{"stringValue", base::now_rfc3339(base::TimeSuffix::Z)}}}};
}

class DaemonCommandRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key("H1"));
    test::change_config([&](config::ZentrixConfig& c) {
      c.telemetry_enabled = false;
      c.deployment_mode = config::DeploymentMode::Docker;
      config::DaemonConfig daemon;
      daemon.port = test::free_tcp_port();
      c.daemon = daemon;
    });
  }
  std::unique_ptr<test::DaemonProcess> start() const {
    return std::make_unique<test::DaemonProcess>(
        base_.path(), std::map<std::string, std::string>{
                          {"ZENTRIX_RUNTIME_DIR", (base_.path() / "run").string()},
                          {"DOCKER_HOST", "unix://" + (base_.path() / "no-docker.sock").string()},
                          {"FIRESTORE_EMULATOR_HOST", cloud_.host_port()},
                          {"STORAGE_EMULATOR_HOST", cloud_.host_port()}});
  }
  std::string field(const std::string& id, const std::string& name) const {
    const auto fields = cloud_.document_fields("hospital/H1/commands/" + id);
    if (!fields || !fields->contains(name)) return "";
    const auto& value = (*fields)[name];
    return value.contains("stringValue") ? value.value("stringValue", "") : value.value("timestampValue", "");
  }
  std::size_t take_ups(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests_to("commands/" + id)) n += r.target.find("currentDocument") != std::string::npos;
    return n;
  }

  test::TempBaseDir base_;
  test::CloudFake cloud_;
};

// The cloud refuses the outcome's write; the daemon is stopped cleanly, then started
// again: the outcome is written then, with the time its run ended.
TEST_F(DaemonCommandRecovery, AnOutcomeTheCloudRefusedIsWrittenAfterARestart) {
  cloud_.put_document("hospital/H1/commands/c1", pending_command("noop-c1"));
  auto refused = test::CloudFault::fail("PATCH", "commands/c1", 503);
  refused.after = 1;  // the take-up passes
  refused.times = -1;
  cloud_.inject(refused);
  auto first = start();
  ASSERT_TRUE(first->wait_for_log("Command listener: failed to write result for c1: ")) << first->log();
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(60s), 0) << first->log();
  const auto stopped = std::chrono::system_clock::now();
  EXPECT_EQ(field("c1", "status"), "executing");

  cloud_.clear_faults();
  auto second = start();
  ASSERT_TRUE(test::wait_until([&] { return field("c1", "status") == "failed"; }, 60s)) << second->log();
  EXPECT_EQ(field("c1", "error"), "Unknown command type: noop-c1");
  const auto executed = base::parse_rfc3339(field("c1", "executed_at"));
  ASSERT_TRUE(executed);
  EXPECT_LT(*executed, stopped) << "executed_at is the run's time, not the late write's";
  EXPECT_EQ(take_ups("c1"), 1u);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_exit(60s), 0) << second->log();
}

// The daemon is killed while the command's take-up is at the cloud; the take-up lands
// with nobody left to run it. The next daemon marks it failed rather than leaving it
// "executing" for good, and does not run it.
TEST_F(DaemonCommandRecovery, ACommandWhoseDaemonWasKilledIsFailedAtTheNextStart) {
  cloud_.put_document("hospital/H1/commands/c1", pending_command("noop-c1"));
  cloud_.inject(test::CloudFault::held("PATCH", "commands/c1"));
  auto first = start();
  ASSERT_TRUE(test::wait_until([&] { return cloud_.held_requests() == 1; }, 60s)) << first->log();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(60s), 128 + SIGKILL);
  cloud_.release();
  ASSERT_TRUE(test::wait_until([&] { return field("c1", "status") == "executing"; }, 30s));
  cloud_.clear_faults();

  auto second = start();
  ASSERT_TRUE(test::wait_until([&] { return field("c1", "status") == "failed"; }, 60s)) << second->log();
  EXPECT_EQ(field("c1", "error"), "interrupted: the daemon stopped while it ran");
  EXPECT_EQ(second->log().find("Command listener: executing c1"), std::string::npos) << second->log();
  EXPECT_EQ(take_ups("c1"), 1u);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_exit(60s), 0) << second->log();
}

}  // namespace
}  // namespace zentrix
