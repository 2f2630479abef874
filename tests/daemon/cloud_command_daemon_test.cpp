// The real program in daemon mode with the test engine and the loopback cloud: the boot
// start leaves a container stopped on purpose alone, and a start command left in the
// cloud brings it up.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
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

}  // namespace
}  // namespace zentrix
