// The API's routes for native services with real JVMs: the daemon starts and stops the
// health JAR as zelv-orv (the installed JDK standing in for the runtime), measures it,
// and restarts it onto a build pulled from the cloud fake. Everything runs in a network
// namespace of the test's own, where the service's fixed port is free.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "services/jar_manifest.h"
#include "services/native_process.h"
#include "support/api_daemon.h"
#include "support/cloud_fake.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/raw_http.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using test::json_of;

constexpr std::string_view kOrv = "zelv-orv";
constexpr std::uint16_t kOrvPort = 8082;
constexpr const char* kReleaseBucket = "zelv-releases-api-test";

class ApiNativeServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    ZENTRIX_REQUIRE_JAVA();
    cloud_.emplace();  // its server thread starts inside the namespace
    endpoints_ = cloud_->endpoints();
    ASSERT_TRUE(config::update_config([](config::ZentrixConfig& c) -> Status {
      c.deployment_mode = config::DeploymentMode::Native;
      test::use_small_jvm_heap(c, kOrv);
      return {};
    }));
    config_ = config::load_config().value();
    jars_ = config::resolve_jars_dir(config_);
    ASSERT_TRUE(test::install_health_jar_as_orv(config_));
  }

  void TearDown() override {
    if (auto pid = process::read_pid_file(config_, kOrv)) (void)process::kill_process_tree(*pid);
  }

  static bool answers() {
    return test::wait_until([] { return test::raw_http(kOrvPort, "GET", "/actuator/health").status == 200; },
                            std::chrono::seconds(60));
  }

  std::optional<os::Pid> running_pid() const {
    auto pid = process::read_pid_file(config_, kOrv);
    if (!pid || !os::pid_alive(*pid)) return std::nullopt;
    return pid;
  }

  std::string running_jar() const { return test::running_service_jar(config_, kOrv); }

  test::TempBaseDir base_;
  std::optional<test::CloudFake> cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kReleaseBucket};
  config::ZentrixConfig config_;
  fs::path jars_;
};

TEST_F(ApiNativeServices, StartStopAndTheMeasuredMemoryOfTheRunningJvm) {
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());

  auto started = daemon.post("/api/services/zelv-orv/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"ok":true})");
  ASSERT_TRUE(answers()) << daemon.log();
  const auto pid = running_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(running_jar(), "zelv-orv_0ld0000.jar");

  // Only the running service has a measured size; the JVM of a few threads and an HTTP
  // server takes well over a megabyte and stays within its heap limit plus the JVM's own.
  auto plan = daemon.get("/api/performance");
  ASSERT_EQ(plan.status, 200) << plan.body;
  const auto measured = json_of(plan);
  bool seen = false;
  for (const auto& service : measured["services"]) {
    if (service["service"] == kOrv) {
      seen = true;
      ASSERT_TRUE(service["measured_rss_mb"].is_number_unsigned()) << service.dump();
      EXPECT_GT(service["measured_rss_mb"].get<std::uint64_t>(), 1u);
    } else {
      EXPECT_TRUE(service["measured_rss_mb"].is_null()) << service.dump();
    }
  }
  EXPECT_TRUE(seen) << plan.body;

  auto stopped = daemon.post("/api/services/zelv-orv/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  EXPECT_FALSE(os::pid_alive(*pid));
  EXPECT_FALSE(fs::exists(process::pid_file_path(config_, kOrv)));
  EXPECT_TRUE(services::wait_port_free(kOrvPort, 0));

  auto after = json_of(daemon.get("/api/performance"));
  for (const auto& service : after["services"]) {
    EXPECT_TRUE(service["measured_rss_mb"].is_null()) << service.dump();
  }
}

TEST_F(ApiNativeServices, AJarUpdateRestartsTheRunningServiceOntoTheNewJar) {
  ASSERT_TRUE(cloud_->install_key());
  cloud_->put_object(kReleaseBucket, "jars/zelv-orv/latest/meta.json",
                     nlohmann::json{{"service", "zelv-orv"}, {"short_sha", "n3w0001"}, {"commit_sha", "c"},
                                    {"build_id", "2"}, {"built_at", "2026-06-01T00:00:00Z"}, {"java_version", "25"}}
                         .dump());
  cloud_->put_object(kReleaseBucket, "jars/zelv-orv/latest/zelv-orv.jar", test::read_text(jars_ / "zelv-orv_0ld0000.jar"));
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  ASSERT_EQ(daemon.post("/api/services/zelv-orv/start").status, 200);
  ASSERT_TRUE(answers()) << daemon.log();
  const auto old_pid = running_pid();
  ASSERT_TRUE(old_pid);

  auto updated = daemon.post("/api/jars/update/zelv-orv");
  ASSERT_EQ(updated.status, 200) << updated.body;
  const auto result = json_of(updated);
  EXPECT_EQ(result["success"], true) << updated.body;
  EXPECT_EQ(result["short_sha"], "n3w0001");
  const std::string file = fs::path(result["local_path"].get<std::string>()).filename().string();
  EXPECT_NE(file, "zelv-orv_0ld0000.jar");
  EXPECT_TRUE(fs::exists(jars_ / file));

  EXPECT_FALSE(os::pid_alive(*old_pid));
  EXPECT_EQ(running_jar(), file);
  EXPECT_TRUE(answers()) << daemon.log();
  const auto manifest = services::load_jar_manifest(jars_, kOrv);
  ASSERT_TRUE(manifest.active);
  EXPECT_EQ(manifest.active->file, file);
  EXPECT_FALSE(manifest.pending);
  ASSERT_FALSE(manifest.history.empty());
  EXPECT_EQ(manifest.history.front().file, "zelv-orv_0ld0000.jar");

  // And back: the rollback restarts it on the build it ran before.
  auto rolled = daemon.post("/api/jars/rollback/zelv-orv");
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(running_jar(), "zelv-orv_0ld0000.jar");
  EXPECT_TRUE(answers()) << daemon.log();
}

}  // namespace
}  // namespace zentrix
