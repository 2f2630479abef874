// Image updates against the real engine and a real registry beside it (scripts/test
// starts both): the images are made from the busybox test image and pushed there.

#include <sstream>

#include <gtest/gtest.h>

#include "config/store.h"
#include "os/file.h"
#include "support/docker_peer.h"
#include "support/process_fixtures.h"
#include "support/test_env.h"
#include "updates/docker_update.h"
#include "updates/update_history.h"

namespace zentrix::updates {
namespace {

namespace fs = std::filesystem;
using test::docker_cli;
using test::docker_ok;
using test::read_text;
using test::write_text;

// Compose keys are container names, and those are engine-wide: these tests take turns.
os::InterProcessLock compose_key_turn() {
  return os::InterProcessLock::acquire(fs::temp_directory_path() / "zentrix-test-compose-keys").value();
}

class ImageUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_REGISTRY");
    turn_.emplace(compose_key_turn());
    host_.emplace("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
    docker_config_.emplace("DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG"));
    registry_ = *test::peer_env("ZENTRIX_TEST_REGISTRY") + "/" + test::unique_name();
    registry_env_.emplace("ZENTRIX_IMAGE_REGISTRY", registry_);
    docker_cli({"rm", "-f", "pacs"});  // what an interrupted run left

    // The compose project's name comes from the folder: unique per test.
    compose_ = work_ / test::unique_name() / "docker-compose.yml";
    config::ZentrixConfig cfg;
    cfg.deployment_mode = config::DeploymentMode::Docker;
    cfg.docker_compose_path = compose_.string();
    ASSERT_TRUE(config::write_config(cfg));
  }
  void TearDown() override {
    if (!turn_) return;
    remove_containers();
    for (const auto& ref : pushed_) docker_cli({"rmi", "-f", ref});
  }

  // Pushes an image of the service under `tag` whose command is `cmd` (JSON array).
  void push(const std::string& tag, const std::string& cmd) {
    const std::string ref = registry_ + "/zelv-pacs:" + tag;
    const std::string base = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
    const std::string made = docker_ok({"create", base});
    docker_ok({"commit", "--change", "CMD " + cmd, made, ref});
    docker_cli({"rm", "-f", made});
    docker_ok({"push", ref});
    pushed_.push_back(ref);
  }
  std::string compose_text(const std::string& tag) const {
    return "services:\n  pacs:\n    image: " + registry_ + "/zelv-pacs:" + tag +
           "\n    container_name: pacs\n    stop_grace_period: 2s\n";
  }
  // The images of the compose service's running containers, one a line. (A failed
  // recreate may leave compose running the old container under another name.)
  std::string running_image() const {
    auto out = docker_cli({"ps", "--filter", "label=com.docker.compose.service=pacs", "--filter",
                           "label=com.docker.compose.project=" + project(), "--format", "{{.Image}}"});
    std::string text = out.stdout_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string project() const { return compose_.parent_path().filename().string(); }
  void remove_containers() const {
    auto out = docker_cli({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + project()});
    std::istringstream ids(out.stdout_text);
    for (std::string id; ids >> id;) docker_cli({"rm", "-f", id});
    docker_cli({"network", "rm", project() + "_default"});
  }
  std::string image(const std::string& tag) const { return registry_ + "/zelv-pacs:" + tag; }
  void start_on(const std::string& tag) {
    write_text(compose_, compose_text(tag));
    ASSERT_TRUE(run_docker_compose(compose_, {"up", "-d", "pacs"}));
    ASSERT_EQ(running_image(), image(tag));
  }

  static constexpr const char* kIdle = R"(["sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"])";
  // The first look comes 2 s after `up`: by then even a loaded engine has noticed that a container which
  // exits at once is no longer running (at 500 ms it could still list it as running).
  const UpdateWait wait_{std::chrono::seconds(6), std::chrono::seconds(2)};

  test::TempBaseDir base_;
  test::TempDir work_;
  std::optional<os::InterProcessLock> turn_;
  std::optional<test::ScopedEnv> host_, docker_config_, registry_env_;
  std::string registry_;
  fs::path compose_;
  std::vector<std::string> pushed_;
};

TEST_F(ImageUpdate, UpdateFallsBackWhenTheNewImageDoesNotRunAndRollbacksAlternate) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  push("2.5", R"(["false"])");  // exits at once
  start_on("2.3");

  auto updated = update_docker_service_image("zelv-pacs", "2.4", wait_);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->previous_image, image("2.3"));
  EXPECT_EQ(updated->new_image, image("2.4"));
  EXPECT_TRUE(updated->success);
  EXPECT_FALSE(updated->rolled_back);
  EXPECT_EQ(updated->message, "Successfully updated zelv-pacs from 2.3 to 2.4");
  EXPECT_EQ(read_text(compose_) + "\n", compose_text("2.4")) << "indentation and the other lines kept";
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_EQ(running_image(), image("2.4"));

  auto exits = update_docker_service_image("zelv-pacs", "2.5", wait_);
  ASSERT_TRUE(exits) << exits.error().to_string();
  EXPECT_FALSE(exits->success);
  EXPECT_TRUE(exits->rolled_back);
  EXPECT_EQ(exits->message, "Service zelv-pacs did not become healthy within 6s. Rolled back to 2.4.");
  EXPECT_EQ(read_text(compose_) + "\n", compose_text("2.4"));
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_EQ(running_image(), image("2.4"));

  // The newest successful update went 2.3 → 2.4: back to 2.3, and the next rollback undoes that.
  auto back = rollback_docker_service_image("zelv-pacs", wait_);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->success);
  EXPECT_EQ(running_image(), image("2.3"));
  auto again = rollback_docker_service_image("zelv-pacs", wait_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->new_image, image("2.4"));
  EXPECT_EQ(running_image(), image("2.4"));

  auto history = get_update_history();
  ASSERT_TRUE(history) << history.error().to_string();
  ASSERT_EQ(history->size(), 4u);
  EXPECT_EQ((*history)[0].new_image, image("2.4"));
  EXPECT_EQ((*history)[1].new_image, image("2.3"));
  EXPECT_TRUE((*history)[2].rolled_back);
  EXPECT_EQ((*history)[3].message, "Successfully updated zelv-pacs from 2.3 to 2.4");
}

TEST_F(ImageUpdate, FailuresBeforeTheWaitLeaveTheOldServiceRunning) {
  push("2.3", kIdle);
  push("2.6", R"(["/no/such/program"])");  // the container cannot even start
  start_on("2.3");
  const std::string before = read_text(compose_);
  fs::permissions(compose_, fs::perms(0640));

  auto absent = update_docker_service_image("zelv-pacs", "9.9", wait_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, ErrorKind::Docker);
  EXPECT_TRUE(absent.error().message.starts_with("Failed to pull " + image("9.9") + ": ")) << absent.error().message;
  EXPECT_NE(absent.error().message.find("manifest unknown"), std::string::npos) << absent.error().message;
  EXPECT_EQ(read_text(compose_), before);
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_EQ(running_image(), image("2.3"));

  auto cannot_start = update_docker_service_image("zelv-pacs", "2.6", wait_);
  ASSERT_FALSE(cannot_start);
  EXPECT_EQ(cannot_start.error().kind, ErrorKind::Docker);
  EXPECT_TRUE(cannot_start.error().message.starts_with("docker compose failed: ")) << cannot_start.error().message;
  EXPECT_EQ(read_text(compose_), before) << "the old compose file is back";
  EXPECT_EQ(fs::status(compose_).permissions() & fs::perms::all, fs::perms(0640)) << "its mode kept";
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_TRUE(test::wait_until([&] { return running_image() == image("2.3"); })) << "and the old service runs again";
  EXPECT_TRUE(get_update_history().value().empty()) << "neither reached its end";
}

}  // namespace
}  // namespace zentrix::updates
