// Image updates against the real engine and a real registry beside it (scripts/test
// starts both): the images are made from the busybox test image and pushed there.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/change_outcome.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "services/control.h"
#include "services/listing.h"
#include "support/api_daemon.h"
#include "support/cloud_fake.h"
#include "support/docker_peer.h"
#include "support/process_fixtures.h"
#include "support/program_run.h"
#include "support/test_env.h"
#include "updates/docker_update.h"
#include "updates/update_history.h"
#include "watchdog/watchdog.h"

namespace zentrix::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::docker_cli;
using test::docker_ok;
using test::read_text;
using test::write_text;

// Compose keys are container names, and those are engine-wide: these tests take turns.
os::InterProcessLock compose_key_turn() {
  return os::InterProcessLock::acquire(fs::temp_directory_path() / "zentrix-test-compose-keys").value();
}

// A container that runs until it is stopped.
constexpr const char* kIdle = R"(["sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"])";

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
    use_compose_file(compose_);
  }
  void TearDown() override {
    if (!turn_) return;
    remove_containers();
    for (const auto& ref : pushed_) docker_cli({"rmi", "-f", ref});
  }

  void use_compose_file(const fs::path& path) {
    compose_ = path;
    config::ZentrixConfig cfg;
    cfg.deployment_mode = config::DeploymentMode::Docker;
    cfg.docker_compose_path = compose_.string();
    ASSERT_TRUE(config::write_config(cfg));
  }

  // Pushes an image of the service under `tag` whose command is `cmd` (JSON array) and,
  // when given, whose health check runs `health_cmd` every second (one failure is unhealthy).
  void push(const std::string& tag, const std::string& cmd, const std::string& health_cmd = "") {
    const std::string ref = image(tag);
    const std::string base = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
    std::vector<std::string> create{"create"};
    if (!health_cmd.empty()) {
      // The container's health check becomes the committed image's.
      create.insert(create.end(), {"--health-cmd", health_cmd, "--health-interval", "1s", "--health-retries", "1",
                                   "--health-timeout", "5s"});
    }
    create.push_back(base);
    const std::string made = docker_ok(create);
    docker_ok({"commit", "--change", "CMD " + cmd, made, ref});
    docker_cli({"rm", "-f", made});
    docker_ok({"push", ref});
    pushed_.push_back(ref);
  }
  // `more`: further lines of the service.
  std::string compose_text(const std::string& tag, const std::string& more = "") const {
    return "services:\n  pacs:\n    image: " + image(tag) + "\n    container_name: pacs\n    stop_grace_period: 2s\n" +
           more;
  }
  // The images of the compose service's running containers, one a line. (A failed
  // recreate may leave compose running the old container under another name.)
  std::string running_image(const std::string& service = "pacs") const {
    auto out = docker_cli({"ps", "--filter", "label=com.docker.compose.service=" + service, "--filter",
                           "label=com.docker.compose.project=" + project(), "--format", "{{.Image}}"});
    std::string text = out.stdout_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The container and when it was started: another value is another run.
  std::string container_run() const {
    return docker_cli({"inspect", "-f", "{{.Id}} {{.State.StartedAt}} {{.State.Status}}", "pacs"}).stdout_text;
  }
  std::string project() const { return compose_.parent_path().filename().string(); }
  void remove_containers() const {
    auto out = docker_cli({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + project()});
    std::istringstream ids(out.stdout_text);
    for (std::string id; ids >> id;) docker_cli({"rm", "-f", id});
    docker_cli({"network", "rm", project() + "_default"});
  }
  std::string image(const std::string& tag) const { return registry_ + "/zelv-pacs:" + tag; }
  void start_on(const std::string& tag) { start_with(compose_text(tag), image(tag)); }
  void start_with(const std::string& text, const std::string& expected_image) {
    write_text(compose_, text);
    ASSERT_TRUE(run_docker_compose(compose_, {"up", "-d", "pacs"}));
    ASSERT_EQ(running_image(), expected_image);
  }
  // The update ended as `updated` says: the compose file (with `more` lines) and the running
  // container on `tag`, else back on 2.3.
  void expect_outcome(const Result<DockerUpdateResult>& r, const std::string& tag, bool updated,
                      const std::string& more = "") const {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->success, updated) << r->message;
    EXPECT_EQ(r->rolled_back, !updated) << r->message;
    const std::string now_on = updated ? tag : "2.3";
    EXPECT_EQ(read_text(compose_), compose_text(now_on, more)) << "only the image reference changed";
    EXPECT_EQ(running_image(), image(now_on));
  }
  UpdateRecord last_record() const {
    auto history = load_update_history();
    EXPECT_TRUE(history) << history.error().to_string();
    if (!history || history->records.empty()) return {};
    return history->records.back();
  }

  // A new container counts once it has run for 6 s: every image below that fails does so
  // well before, or has already when the first look comes late on a busy machine; one that
  // runs on is judged by the settle time alone. The limit only bounds a health check that
  // has not yet said "healthy": wide, as a busy engine runs its checks late.
  const UpdateWait wait_{.limit = 60s, .poll = 500ms, .settle = 6s};

  test::TempBaseDir base_;
  test::TempDir work_;
  std::optional<os::InterProcessLock> turn_;
  std::optional<test::ScopedEnv> host_, docker_config_, registry_env_;
  std::string registry_;
  fs::path compose_;
  std::vector<std::string> pushed_;
};

// The same, grouped by what they check; each test of these is a ctest test of its own, with
// the whole time limit to itself (tests/CMakeLists.txt).
class ImageUpdateWait : public ImageUpdate {};
class ImageUpdateInterrupted : public ImageUpdate {};
class ImageUpdateFile : public ImageUpdate {};
class ImageUpdateDaemon : public ImageUpdate {};
class ImageUpdateTrialCutOff : public ImageUpdate {};
class ImageUpdateByHand : public ImageUpdate {};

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
  EXPECT_EQ(read_text(compose_), compose_text("2.4")) << "only the image line changed";
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_EQ(running_image(), image("2.4"));

  auto exits = update_docker_service_image("zelv-pacs", "2.5", wait_);
  ASSERT_TRUE(exits) << exits.error().to_string();
  EXPECT_FALSE(exits->success);
  EXPECT_TRUE(exits->rolled_back);
  EXPECT_EQ(exits->message,
            "Service zelv-pacs did not become healthy: the container pacs is exited (exit code 1). Rolled back "
            "to 2.4.");
  EXPECT_EQ(read_text(compose_), compose_text("2.4"));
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

TEST_F(ImageUpdateWait, ContainersThatDieOrSickenAfterTheirStartAreRolledBack) {
  push("2.3", kIdle);
  struct Case {
    const char* what;
    const char* tag;
    std::string cmd;
    std::string health_cmd;
    bool updated;
  };
  const Case cases[] = {
      {"exits with 1 after 2 s", "3.1", R"(["sh", "-c", "sleep 2; exit 1"])", "", false},
      {"its health check fails from 1 s on", "3.2",
       R"(["sh", "-c", "sleep 1; echo x > /sick; trap 'exit 0' TERM; while true; do sleep 1; done"])",
       "! cat /sick 2>/dev/null", false},
      {"its health check passes", "3.3", kIdle, "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    push(c.tag, c.cmd, c.health_cmd);
    start_on("2.3");
    auto r = update_docker_service_image("zelv-pacs", c.tag, wait_);
    expect_outcome(r, c.tag, c.updated);
    if (!r) continue;
    const UpdateRecord last = last_record();
    EXPECT_EQ(last.new_image, image(c.tag));
    EXPECT_EQ(last.success, c.updated);
    EXPECT_EQ(last.message, r->message);
  }
}

TEST_F(ImageUpdateWait, ARollbackThatCannotStartThePreviousImageSaysSo) {
  push("2.3", kIdle);
  push("2.5", R"(["false"])");
  start_on("2.3");
  // The engine's own copy of 2.3 now exits at once too: going back cannot work.
  docker_ok({"tag", image("2.5"), image("2.3")});

  auto r = update_docker_service_image("zelv-pacs", "2.5", wait_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->success);
  EXPECT_FALSE(r->rolled_back);
  EXPECT_TRUE(r->message.starts_with("Service zelv-pacs did not become healthy: the container pacs is exited "
                                     "(exit code 1). Rolling back to 2.3 failed: the container pacs is exited"))
      << r->message;
  EXPECT_EQ(read_text(compose_), compose_text("2.3")) << "the previous file is back all the same";
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  const UpdateRecord last = last_record();
  EXPECT_FALSE(last.success);
  EXPECT_FALSE(last.rolled_back);
  EXPECT_EQ(last.message, r->message);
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
  EXPECT_TRUE(get_update_history().value().empty()) << "nothing was changed";

  auto cannot_start = update_docker_service_image("zelv-pacs", "2.6", wait_);
  ASSERT_FALSE(cannot_start);
  EXPECT_EQ(cannot_start.error().kind, ErrorKind::Docker);
  EXPECT_TRUE(cannot_start.error().message.starts_with("docker compose failed: ")) << cannot_start.error().message;
  EXPECT_EQ(read_text(compose_), before) << "the old compose file is back";
  EXPECT_EQ(fs::status(compose_).permissions() & fs::perms::all, fs::perms(0600)) << "owner-only, as it holds the key";
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_TRUE(test::wait_until([&] { return running_image() == image("2.3"); })) << "and the old service runs again";
  const UpdateRecord last = last_record();
  EXPECT_FALSE(last.success);
  EXPECT_TRUE(last.rolled_back);
  EXPECT_TRUE(last.message.starts_with("Update of zelv-pacs from 2.3 to 2.6 failed: docker compose failed: "))
      << last.message;
  EXPECT_TRUE(last.message.ends_with(". Rolled back to 2.3.")) << last.message;
}

// Run by the test below in a mount namespace of its own, where the compose file lies on a
// small file system with room for one more small file: the copy of the old file fits, the
// new one does not.
TEST_F(ImageUpdate, DISABLED_AFullDiskInside) {
  const fs::path dir = compose_.parent_path();
  fs::create_directories(dir);
  os::Command mount;
  mount.description = "mount";
  // Closed as a compose folder must be (a tmpfs is 1777 unless told otherwise).
  mount.argv = {"mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", dir.string()};
  auto mounted = os::run_command(mount);
  ASSERT_TRUE(mounted && mounted->success()) << (mounted ? mounted->stderr_text : mounted.error().to_string());

  push("2.3", kIdle);
  push("2.4", kIdle);
  start_on("2.3");
  write_text(dir / "spare", std::string(4096, 's'));
  {
    std::ofstream fill(dir / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  fs::remove(dir / "spare");
  const std::string before = read_text(compose_);
  const std::string run = container_run();

  auto r = update_docker_service_image("zelv-pacs", "2.4", wait_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(read_text(compose_), before);
  EXPECT_EQ(container_run(), run) << "the service was never stopped";
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_TRUE(get_update_history().value().empty()) << "nothing was changed";
  remove_containers();
  os::Command umount;
  umount.description = "umount";
  umount.argv = {"umount", dir.string()};
  (void)os::run_command(umount);
}

TEST(ImageUpdateOnAFullDisk, TheServiceKeepsRunning) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "mounts need root");
  os::Command command;
  command.description = "image update on a full disk";
  command.timeout = std::chrono::minutes(3);
  // Mounts made in the private namespace go away with it.
  command.argv = {"unshare", "--mount", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests", "--gtest_filter=ImageUpdate.DISABLED_AFullDiskInside"};
  auto r = os::run_command(command);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success()) << r->stdout_text << r->stderr_text;
  if (r->stdout_text.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_text;
}

TEST_F(ImageUpdateInterrupted, AKilledUpdateIsKnownAndRolledBackToWhatRan) {
  push("2.2", kIdle);
  push("2.3", kIdle);
  push("2.4", kIdle);
  start_on("2.2");
  ASSERT_TRUE(update_docker_service_image("zelv-pacs", "2.3", wait_).value().success);

  // A `docker` that holds every `compose up` until it is killed, and passes the rest on.
  test::TempDir bin;
  const auto real_docker = os::find_on_path("docker");
  ASSERT_TRUE(real_docker);
  write_text(bin / "docker", "#!/bin/sh\ncase \" $* \" in *\" compose \"*\" up \"*) echo $$ > '" +
                                 (bin / "up.pid").string() + "'; exec sleep 300;; esac\nexec '" +
                                 real_docker->string() + "' \"$@\"\n");
  fs::permissions(bin / "docker", fs::perms(0755));
  auto driver = test::start_command_driver({"update_docker_service", R"({"serviceName":"zelv-pacs","newTag":"2.4"})"},
                                           {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(driver.started());
  const bool reached_up = test::wait_until([&] { return fs::exists(bin / "up.pid"); }, 120s);
  driver.signal(SIGKILL);
  driver.wait();
  if (fs::exists(bin / "up.pid")) ::kill(std::stoi(read_text(bin / "up.pid")), SIGKILL);
  ASSERT_TRUE(reached_up) << "the update never reached `compose up`";

  const UpdateRecord interrupted = last_record();
  EXPECT_EQ(interrupted.message, "Update of zelv-pacs from 2.3 to 2.4 started and has not finished");
  EXPECT_FALSE(interrupted.success);
  EXPECT_FALSE(interrupted.rolled_back);
  EXPECT_EQ(read_text(compose_.string() + ".bak"), compose_text("2.3")) << "the old file is kept";

  // Back to what ran when the update began, and that update counts as rolled back.
  auto back = rollback_docker_service_image("zelv-pacs", wait_);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->success) << back->message;
  EXPECT_EQ(back->new_image, image("2.3"));
  EXPECT_EQ(running_image(), image("2.3"));
  EXPECT_EQ(read_text(compose_), compose_text("2.3"));
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  auto history = load_update_history().value().records;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(history[1].rolled_back);
  EXPECT_EQ(history[1].new_image, image("2.4"));
  EXPECT_EQ(history[1].message, "Update of zelv-pacs from 2.3 to 2.4 did not finish. Rolled back to 2.3.");

  // The next rollback undoes the update before it, not the one that never ran.
  auto before = rollback_docker_service_image("zelv-pacs", wait_);
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before->new_image, image("2.2"));
  EXPECT_EQ(running_image(), image("2.2"));
}

TEST_F(ImageUpdateFile, ImageLinesAreReadAsYamlAndOnlyTheirReferenceIsWritten) {
  push("2.3", kIdle);
  push("2.4", kIdle);

  // A reference the update cannot rewrite in place: refused before anything is touched.
  const std::string next_line = "services:\n  pacs:\n    image:\n      " + image("2.3") + "\n    container_name: pacs\n";
  start_with(next_line, image("2.3"));
  const std::string run = container_run();
  auto refused = update_docker_service_image("zelv-pacs", "2.4", wait_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidConfig);
  EXPECT_EQ(refused.error().message, compose_.string() + " has no image line for " + registry_ +
                                         "/zelv-pacs that the update can rewrite");
  EXPECT_EQ(read_text(compose_), next_line);
  EXPECT_EQ(container_run(), run) << "not stopped";
  EXPECT_TRUE(get_update_history().value().empty());
  remove_containers();

  // A compose file behind a symbolic link, with CRLF line ends, its reference quoted behind
  // an anchor and followed by a comment: the link's target gets the new tag, byte for byte
  // the same otherwise.
  const fs::path real = work_ / test::unique_name() / "compose.yml";
  const auto text = [&](const std::string& tag) {
    return "services:\r\n  pacs:\r\n    image: &pacs \"" + image(tag) +
           "\"   # pinned: ticket 4711\r\n    container_name: pacs\r\n    stop_grace_period: 2s\r\n";
  };
  write_text(real, text("2.3"));
  fs::create_directories(compose_.parent_path());
  fs::remove(compose_);
  fs::create_symlink(real, compose_);
  ASSERT_TRUE(run_docker_compose(compose_, {"up", "-d", "pacs"}));
  ASSERT_EQ(running_image(), image("2.3"));

  auto updated = update_docker_service_image("zelv-pacs", "2.4", wait_);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_TRUE(updated->success) << updated->message;
  EXPECT_EQ(updated->message, "Successfully updated zelv-pacs from 2.3 to 2.4");
  EXPECT_TRUE(fs::is_symlink(compose_));
  EXPECT_EQ(read_text(real), text("2.4"));
  EXPECT_EQ(running_image(), image("2.4"));

  auto back = rollback_docker_service_image("zelv-pacs", wait_);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->success) << back->message;
  EXPECT_TRUE(fs::is_symlink(compose_));
  EXPECT_EQ(read_text(real), text("2.3"));
  EXPECT_EQ(running_image(), image("2.3"));
}

TEST_F(ImageUpdate, AnUpdateToTheTagThatRunsChangesNothing) {
  push("2.3", kIdle);
  start_on("2.3");
  const std::string run = container_run();

  auto same = update_docker_service_image("zelv-pacs", "2.3", wait_);
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_TRUE(same->success);
  EXPECT_FALSE(same->rolled_back);
  EXPECT_EQ(same->message, "zelv-pacs is already at 2.3; nothing was changed");
  EXPECT_EQ(same->previous_image, image("2.3"));
  EXPECT_EQ(same->new_image, image("2.3"));
  EXPECT_EQ(container_run(), run) << "neither stopped nor started";
  EXPECT_EQ(read_text(compose_), compose_text("2.3"));
  EXPECT_TRUE(get_update_history().value().empty()) << "no rollback target of its own";
}

// The file names 2.4 while the container still runs 2.3 (an update cut short by the
// engine's restart left them so): the next update to 2.4 is no "already at 2.4" but
// brings the container in line, from 2.3.
TEST_F(ImageUpdateFile, AFileAheadOfItsContainerIsBroughtInLineByTheNextUpdate) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  start_on("2.3");
  write_text(compose_, compose_text("2.4"));

  auto r = update_docker_service_image("zelv-pacs", "2.4", wait_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->success) << r->message;
  EXPECT_EQ(r->message, "Successfully updated zelv-pacs from 2.3 to 2.4");
  EXPECT_EQ(r->previous_image, image("2.3"));
  EXPECT_EQ(running_image(), image("2.4"));
  EXPECT_EQ(read_text(compose_), compose_text("2.4"));
}

TEST_F(ImageUpdateFile, HandEditsMadeWhileTheUpdateRunsStay) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  push("2.5", R"(["sh", "-c", "sleep 1; exit 1"])");
  // A `docker` that edits the compose file by hand as a person would while the pull runs,
  // and again when compose is next asked for the containers (the update's compose runs),
  // then does what it was asked.
  test::TempDir bin;
  const auto real_docker = os::find_on_path("docker");
  ASSERT_TRUE(real_docker);
  const std::string labels = "    labels:\n      ward: \"3\"\n";
  const std::string environment = "    environment:\n      TZ: UTC\n";
  const std::string pulled = (bin / "pulled").string();
  const std::string mark = (bin / "mark").string();
  write_text(bin / "docker", "#!/bin/sh\ncase \" $* \" in\n  *\" pull \"*) printf '" + labels + "' >> '" +
                                 compose_.string() + "'; : > '" + pulled + "';;\n  *\" compose \"*\" ps \"*) [ -e '" +
                                 mark + "' ] || [ ! -e '" + pulled + "' ] || { printf '" + environment + "' >> '" +
                                 compose_.string() + "'; : > '" + mark + "'; };;\nesac\nexec '" +
                                 real_docker->string() + "' \"$@\"\n");
  fs::permissions(bin / "docker", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":" + os::env_or("PATH"));

  struct Case {
    const char* what;
    const char* tag;
    bool updated;
  };
  for (const auto& c : {Case{"the new image settles", "2.4", true}, Case{"the new image exits: put back", "2.5", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove(bin / "mark");
    fs::remove(bin / "pulled");
    start_on("2.3");
    expect_outcome(update_docker_service_image("zelv-pacs", c.tag, wait_), c.tag, c.updated, labels + environment);
    EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
    remove_containers();
  }
}

// The settle time is time the new container was seen running, never the time compose took
// to say which container it is (seconds on a busy machine): a `docker-compose` whose `ps`
// answers 7 s late, and a new image whose container exits 9 s after it starts, is no success.
TEST_F(ImageUpdateFile, ASlowComposeDoesNotCountAsTheNewContainerRunning) {
  push("2.3", kIdle);
  push("2.4", R"(["sh", "-c", "sleep 9; exit 1"])");
  test::TempDir bin;
  const auto real_compose = os::find_on_path("docker-compose");
  ASSERT_TRUE(real_compose);
  write_text(bin / "docker-compose", "#!/bin/sh\ncase \" $* \" in *\" ps \"*) sleep 7;; esac\nexec '" +
                                         real_compose->string() + "' \"$@\"\n");
  fs::permissions(bin / "docker-compose", fs::perms(0755));
  // `docker compose` is not the plugin here: the program falls back to `docker-compose`.
  write_text(bin / "docker", "#!/bin/sh\n[ \"$1\" = compose ] && exit 1\nexec '" +
                                 os::find_on_path("docker")->string() + "' \"$@\"\n");
  fs::permissions(bin / "docker", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":" + os::env_or("PATH"));
  start_on("2.3");
  expect_outcome(update_docker_service_image("zelv-pacs", "2.4", wait_), "2.4", false);
}

// The update's compose runs stop the old container, then recreate it (stop, rename, make
// the new one, remove the old one). A watchdog cycle in that time sees the service stopped:
// it leaves it to the update rather than start the container compose is replacing, which
// made compose fail ("You cannot remove a running container").
TEST_F(ImageUpdateInterrupted, TheWatchdogStartsNothingWhileTheUpdatesComposeRunsRun) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  start_on("2.3");
  // A `docker-compose` whose first `up` waits until the test has looked; `docker compose`
  // is not the plugin here.
  test::TempDir bin;
  const fs::path reached = bin / "reached", go = bin / "go";
  write_text(bin / "docker-compose", "#!/bin/sh\ncase \" $* \" in *\" up \"*) [ -e '" + go.string() + "' ] || { : > '" +
                                         reached.string() + "'; while [ ! -e '" + go.string() +
                                         "' ]; do sleep 0.1; done; };; esac\nexec '" +
                                         os::find_on_path("docker-compose")->string() + "' \"$@\"\n");
  fs::permissions(bin / "docker-compose", fs::perms(0755));
  write_text(bin / "docker", "#!/bin/sh\n[ \"$1\" = compose ] && exit 1\nexec '" + os::find_on_path("docker")->string() +
                                 "' \"$@\"\n");
  fs::permissions(bin / "docker", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":" + os::env_or("PATH"));
  // The watchdog's cycle, as the daemon's runs, kept to this test's container (the engine is
  // shared with other tests).
  test::CloudFake cloud;
  const auto endpoints = cloud.endpoints();
  ASSERT_TRUE(cloud.install_key("H1"));
  watchdog::WatchdogSources sources = watchdog::live_watchdog_sources(5s);
  sources.list_services = [all = sources.list_services]() -> Result<std::vector<services::ServiceInfo>> {
    auto rows = all();
    if (rows) std::erase_if(*rows, [](const services::ServiceInfo& s) { return s.container_name != "pacs"; });
    return rows;
  };
  sources.host_services = {};

  auto update = std::async(std::launch::async, [&] { return update_docker_service_image("zelv-pacs", "2.4", wait_); });
  const bool paused = test::wait_until([&] { return fs::exists(reached); }, 120s);
  const std::string stopped = docker_cli({"inspect", "-f", "{{.State.Status}}", "pacs"}).stdout_text;
  std::string after_cycle;
  if (paused) {
    EXPECT_TRUE(sources.containers_busy(config::load_config().value()));
    watchdog::WatchdogState state;
    watchdog::watchdog_cycle(state, sources);
    after_cycle = docker_cli({"inspect", "-f", "{{.State.Status}}", "pacs"}).stdout_text;
  }
  write_text(go, "");
  expect_outcome(update.get(), "2.4", true);
  ASSERT_TRUE(paused) << "the update never ran compose up";
  EXPECT_EQ(stopped, "exited\n") << "compose stop ran first";
  EXPECT_EQ(after_cycle, "exited\n") << "the watchdog started the container the update is replacing";
  EXPECT_FALSE(sources.containers_busy(config::load_config().value()))
      << "the update's compose runs are over";
}

// A compose run killed half way is a failed step: the update puts the previous image back,
// rather than have the other compose tool run the step again over what the killed one left.
TEST_F(ImageUpdateInterrupted, AKilledComposeRunIsAFailedStepNotRunAgainByTheOtherTool) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  start_on("2.3");
  // A `docker` whose first `compose ... up` is killed.
  test::TempDir bin;
  const fs::path killed = bin / "killed";
  write_text(bin / "docker", "#!/bin/sh\ncase \" $* \" in *\" compose \"*\" up \"*) [ -e '" + killed.string() +
                                 "' ] || { : > '" + killed.string() + "'; kill -KILL $$; };; esac\nexec '" +
                                 os::find_on_path("docker")->string() + "' \"$@\"\n");
  fs::permissions(bin / "docker", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":" + os::env_or("PATH"));
  auto r = update_docker_service_image("zelv-pacs", "2.4", wait_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "docker compose failed: killed by signal 9");
  EXPECT_TRUE(fs::exists(killed));
  EXPECT_EQ(read_text(compose_), compose_text("2.3"));
  EXPECT_EQ(running_image(), image("2.3"));
  const UpdateRecord last = last_record();
  EXPECT_TRUE(last.rolled_back);
  EXPECT_EQ(last.message,
            "Update of zelv-pacs from 2.3 to 2.4 failed: docker compose failed: killed by signal 9. Rolled back to 2.3.");
}

// How the compose file's lines give the viewer the service's image; each row is a ctest
// test of its own.
struct ImageLinesRow {
  const char* name;  // the row's test name
  const char* what;
  bool alias;  // the viewer's line is an alias of the anchored one, else names the image too
};
void PrintTo(const ImageLinesRow& row, std::ostream* out) { *out << row.what; }

class ImageUpdateImageLines : public ImageUpdate, public ::testing::WithParamInterface<ImageLinesRow> {};

TEST_P(ImageUpdateImageLines, EveryServiceTheImageLinesServeIsUpdatedAndChecked) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  // Only the viewer's container of 2.5 exits: it runs with ROLE=viewer.
  push("2.5", R"(["sh", "-c", "if [ \"$ROLE\" = viewer ]; then sleep 1; exit 1; fi; trap 'exit 0' TERM; while true; do sleep 1; done"])");
  const std::string viewer = test::unique_name("-viewer");
  const auto viewer_lines = [&](const std::string& image_line) {
    return "  pacs_viewer:\n    image: " + image_line + "\n    container_name: " + viewer +
           "\n    stop_grace_period: 2s\n    environment:\n      ROLE: viewer\n";
  };
  const ImageLinesRow& c = GetParam();
  const auto text = [&](const std::string& tag) {
    if (!c.alias) return compose_text(tag) + viewer_lines(image(tag));
    return "services:\n  pacs:\n    image: &pacs_image " + image(tag) +
           "\n    container_name: pacs\n    stop_grace_period: 2s\n" + viewer_lines("*pacs_image");
  };
  write_text(compose_, text("2.3"));
  ASSERT_TRUE(run_docker_compose(compose_, {"up", "-d"}));
  ASSERT_EQ(running_image("pacs_viewer"), image("2.3"));

  auto updated = update_docker_service_image("zelv-pacs", "2.4", wait_);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_TRUE(updated->success) << updated->message;
  EXPECT_EQ(updated->message, "Successfully updated zelv-pacs from 2.3 to 2.4 (compose services pacs, pacs_viewer)");
  EXPECT_EQ(running_image(), image("2.4"));
  EXPECT_EQ(running_image("pacs_viewer"), image("2.4")) << "the viewer's container is recreated too";

  auto viewer_dies = update_docker_service_image("zelv-pacs", "2.5", wait_);
  ASSERT_TRUE(viewer_dies) << viewer_dies.error().to_string();
  EXPECT_FALSE(viewer_dies->success) << "the viewer's container is watched too";
  EXPECT_TRUE(viewer_dies->rolled_back) << viewer_dies->message;
  EXPECT_NE(viewer_dies->message.find(viewer + " is exited"), std::string::npos) << viewer_dies->message;
  EXPECT_EQ(read_text(compose_), text("2.4"));
  EXPECT_EQ(running_image(), image("2.4"));
  EXPECT_EQ(running_image("pacs_viewer"), image("2.4"));
  remove_containers();
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageUpdateImageLines,
                         ::testing::Values(ImageLinesRow{"TwoLines", "two lines name the image", false},
                                           ImageLinesRow{"Alias", "the viewer's line is an alias of the anchored one",
                                                         true}),
                         [](const ::testing::TestParamInfo<ImageLinesRow>& info) { return std::string(info.param.name); });

// One row of the trial table; each row is a ctest test of its own (a real engine's
// containers updated and watched through a trial take a minute and more each).
struct TrialRow {
  const char* name;  // the row's test name
  const char* what;
  const char* tag;
  std::string cmd;
  std::string health_cmd;
  std::string more;  // further compose lines of the service
  std::chrono::seconds trial;
  std::function<void()> then;       // done once the update has settled
  std::optional<std::string> seen;  // what ends the trial; none: the image is kept
};
void PrintTo(const TrialRow& row, std::ostream* out) { *out << row.what; }

std::vector<TrialRow> trial_rows() {
  const std::string idle = kIdle;
  // The new containers fall ill or exit when the test tells them to (a file appears), once
  // the update has settled, however long that took on a busy machine. Started again by
  // the engine, the one that exited runs on.
  const std::string exit_when_told =
      R"(["sh", "-c", "trap 'exit 0' TERM; while [ ! -e /stop ] || [ -e /once ]; do sleep 1; done; echo > /once; exit 3"])";
  const auto tell = [](const char* file) {
    return [file] { docker_ok({"exec", "pacs", "sh", "-c", std::string("echo x > ") + file}); };
  };
  return {
      {"Unhealthy", "healthy at first, then unhealthy", "4.1", idle, "! cat /sick 2>/dev/null", "", 60s, tell("/sick"),
       "the container pacs reports itself unhealthy"},
      {"Exits", "exits during the trial", "4.2", exit_when_told, "", "", 60s, tell("/stop"),
       "the container pacs is exited (exit code 3)"},
      {"ExitsAndIsRestarted", "exits during the trial and the engine starts it again", "4.3", exit_when_told, "",
       "    restart: always\n", 60s,
       [tell] {
         tell("/stop")();
         EXPECT_TRUE(test::wait_inspect("pacs", "{{.RestartCount}} {{.State.Status}}",
                                        [](const std::string& s) { return s == "1 running"; }));
       },
       "the container pacs exited and the engine started it again"},
      {"StoppedOnPurpose", "stopped on purpose during the trial", "4.4", idle, "", "", 60s,
       [] {
         services::mark_manually_stopped("pacs");
         docker_ok({"stop", "-t", "1", "pacs"});
       },
       std::nullopt},
      {"RunsThroughAShortTrial", "runs through a short trial", "4.5", idle, "", "", 3s, {}, std::nullopt},
  };
}

class ImageUpdateTrial : public ImageUpdate, public ::testing::WithParamInterface<TrialRow> {};

// The kept outcome of the last update, as every face reads it.
config::ChangeOutcome kept_update() {
  for (const auto& o : config::read_change_outcomes()) {
    if (o.kind == "update") return o;
  }
  return config::ChangeOutcome{};
}

TEST_P(ImageUpdateTrial, ContainersThatFailTheirTrialAreTakenBackToThePreviousImage) {
  const TrialRow& c = GetParam();
  push("2.3", kIdle);
  push(c.tag, c.cmd, c.health_cmd);
  start_with(compose_text("2.3", c.more), image("2.3"));
  UpdateWait wait = wait_;
  wait.settle = 2s;
  wait.trial = c.trial;
  auto r = update_docker_service_image("zelv-pacs", c.tag, wait);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->success) << r->message;
  const UpdateRecord updated = last_record();
  ASSERT_TRUE(updated.trial_until);
  EXPECT_NEAR(std::chrono::duration<double>(*updated.trial_until - updated.timestamp).count(), c.trial.count(), 1.0);
  if (c.then) c.then();

  const auto config = config::load_config().value();
  std::vector<DockerTrialFailure> failures;
  if (c.seen) {
    ASSERT_TRUE(test::wait_until(
        [&] {
          failures = check_docker_trials(config, wait);
          return !failures.empty();
        },
        60s))
        << "the trial never failed";
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].service, "zelv-pacs");
    EXPECT_TRUE(failures[0].rolled_back) << failures[0].message;
    EXPECT_EQ(failures[0].title, std::string("Update rolled back: zelv-pacs ") + c.tag + " failed its trial, 2.3 runs again");
    EXPECT_EQ(failures[0].message,
              std::string("Update of zelv-pacs from 2.3 to ") + c.tag + " failed its trial: " + *c.seen + ". Rolled back to 2.3.");
    EXPECT_EQ(read_text(compose_), compose_text("2.3", c.more));
    EXPECT_EQ(running_image(), image("2.3"));
    const UpdateRecord last = last_record();
    EXPECT_FALSE(last.success);
    EXPECT_TRUE(last.rolled_back);
    EXPECT_FALSE(last.trial_until);
    EXPECT_EQ(last.message, failures[0].message);
    // The update's kept outcome says it failed, and why, as an update rolled back at once does.
    EXPECT_EQ(kept_update().state, config::ChangeState::Failed);
    EXPECT_EQ(kept_update().subject, std::string("zelv-pacs back to 2.3 (") + c.tag + " failed its trial)");
    EXPECT_EQ(kept_update().detail, failures[0].message);
    // No rollback target is left: the update that failed its trial counts as rolled back.
    auto next = rollback_docker_service_image("zelv-pacs", wait);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, ErrorKind::NotFound);
  } else {
    EXPECT_TRUE(check_docker_trials(config, wait).empty());
    EXPECT_TRUE(last_record().trial_until) << "still on trial";
    if (c.trial < 10s) {
      ASSERT_TRUE(test::wait_until([&] { return std::chrono::system_clock::now() > *updated.trial_until; },
                                   c.trial + 5s));
      EXPECT_TRUE(check_docker_trials(config, wait).empty());
      EXPECT_FALSE(last_record().trial_until) << "a trial that has passed is ended";
    }
    EXPECT_TRUE(last_record().success);
    EXPECT_EQ(kept_update().state, config::ChangeState::Done) << kept_update().detail;
    EXPECT_EQ(read_text(compose_), compose_text(c.tag, c.more));
  }
  services::clear_manual_stop("pacs");
  fs::remove(update_history_path());
  remove_containers();
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageUpdateTrial, ::testing::ValuesIn(trial_rows()),
                         [](const ::testing::TestParamInfo<TrialRow>& info) { return std::string(info.param.name); });

// An update never starts a container an operator stopped: the new image is put in place, the
// container is made again on it and left stopped, the answer says so, and its trial does not
// count the stop against it. A container that runs is updated and started as always; one
// stopped by the engine or the watchdog's absence (not by hand) is started too. A service
// it depends on (depends_on) that was stopped by hand is not started with it.
TEST_F(ImageUpdateByHand, AContainerStoppedByHandIsUpdatedAndLeftStopped) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  struct Case {
    const char* what;
    std::function<void()> before;  // done once the container runs on 2.3
    bool stopped_by_hand;
    std::string message;
    std::string state;  // of the container made on 2.4
    std::string more;   // further lines of the compose file
  };
  const auto config = config::load_config().value();
  const std::string dependency = project() + "-dep";
  const std::string with_dependency = fmt::format(
      "    depends_on: [dep]\n  dep:\n    image: {}\n    container_name: {}\n    network_mode: none\n"
      "    command: [\"sh\", \"-c\", \"{}\"]\n",
      test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"), dependency, test::kIdleScript);
  const Case cases[] = {
      {"stopped by hand", [&] { ASSERT_TRUE(services::stop_managed_service(config, "pacs")); }, true,
       "Successfully updated zelv-pacs from 2.3 to 2.4; not started (stopped by hand)", "created"},
      {"runs", {}, false, "Successfully updated zelv-pacs from 2.3 to 2.4", "running"},
      {"stopped, not by hand", [] { docker_ok({"stop", "-t", "1", "pacs"}); }, false,
       "Successfully updated zelv-pacs from 2.3 to 2.4", "running"},
      {"runs, a service it depends on stopped by hand",
       [&] {
         docker_ok({"stop", "-t", "1", dependency});
         ASSERT_TRUE(services::mark_manually_stopped(dependency));
       },
       false, "Successfully updated zelv-pacs from 2.3 to 2.4", "running", with_dependency},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_with(compose_text("2.3", c.more), image("2.3"));
    if (c.before) ASSERT_NO_FATAL_FAILURE(c.before());
    UpdateWait wait = wait_;
    wait.settle = 2s;
    auto r = update_docker_service_image("zelv-pacs", "2.4", wait);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->success) << r->message;
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(read_text(compose_), compose_text("2.4", c.more));
    EXPECT_EQ(docker_cli({"inspect", "-f", "{{.Config.Image}} {{.State.Status}}", "pacs"}).stdout_text,
              image("2.4") + " " + c.state + "\n");
    if (!c.more.empty()) {
      EXPECT_EQ(docker_cli({"inspect", "-f", "{{.State.Status}}", dependency}).stdout_text, "exited\n");
      EXPECT_TRUE(services::is_manually_stopped(dependency));
      services::clear_manual_stop(dependency);
    }
    EXPECT_EQ(services::is_manually_stopped("pacs"), c.stopped_by_hand);
    if (c.stopped_by_hand) {
      // Its row says stopped, which the watchdog leaves alone, not "starting" or "never started".
      const auto rows = services::list_services();
      ASSERT_TRUE(rows) << rows.error().to_string();
      const auto row = std::ranges::find(*rows, std::string("pacs"), &services::ServiceInfo::container_name);
      ASSERT_NE(row, rows->end());
      EXPECT_EQ(row->status, services::ServiceStatus::Stopped);
      EXPECT_FALSE(row->detail) << *row->detail;
    }
    EXPECT_TRUE(last_record().trial_until) << "on trial";
    EXPECT_TRUE(check_docker_trials(config, wait).empty()) << "a stop by hand fails no trial";
    EXPECT_TRUE(last_record().trial_until) << "still on trial";
    EXPECT_EQ(docker_cli({"inspect", "-f", "{{.State.Status}}", "pacs"}).stdout_text, c.state + "\n");
    services::clear_manual_stop("pacs");
    fs::remove(update_history_path());
    remove_containers();
  }
}

// A daemon killed during a trial's rollback: the record had noted the rollback and the
// compose file named the previous image again, while the containers still ran the image
// that failed. The next daemon's start (or its watchdog's next look) finishes it: the
// containers run the previous image, the record says rolled back, and the rollback is
// announced once. A record cut off before the note existed is judged by the image the
// containers run, not by what the compose file names.
TEST_F(ImageUpdateTrialCutOff, ARollbackCutOffHalfWayIsFinishedAndAnnouncedOnce) {
  push("2.3", kIdle);
  // Its containers settle, then exit when the test tells them to (a file appears), however
  // long the update took on a busy machine; started again by the engine, they exit again.
  push("4.2", R"(["sh", "-c", "trap 'exit 0' TERM; while [ ! -e /stop ]; do sleep 1; done; exit 3"])");
  const std::string restart = "    restart: always\n";
  struct Case {
    const char* what;
    bool noted;     // the rollback was noted in the record before it was cut off
    bool at_start;  // finished by the daemon's start, else by the watchdog's look
  };
  const Case cases[] = {
      {"noted, finished at the daemon's start", true, true},
      {"noted, finished by the watchdog's look", true, false},
      {"not noted, judged by the image the containers run", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_with(compose_text("2.3", restart), image("2.3"));
    UpdateWait wait = wait_;
    wait.settle = 2s;
    wait.trial = 120s;
    auto r = update_docker_service_image("zelv-pacs", "4.2", wait);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->success) << r->message;
    const UpdateRecord updated = last_record();
    ASSERT_TRUE(updated.trial_until);
    // What the kill left: the file back on 2.3, the containers still on 4.2.
    if (c.noted) {
      UpdateRecord noted = updated;
      noted.rollback = "the container pacs is exited (exit code 3)";
      ASSERT_TRUE(replace_update_record(updated, noted));
    }
    write_text(compose_, compose_text("2.3", restart));
    ASSERT_EQ(running_image(), image("4.2"));
    docker_ok({"exec", "pacs", "sh", "-c", "echo x > /stop"});

    const auto config = config::load_config().value();
    if (c.at_start) {
      const auto settled = settle_unfinished_docker_updates(wait);
      ASSERT_EQ(settled.size(), 1u);
      EXPECT_TRUE(settled[0].rolled_back) << settled[0].message;
    } else {
      ASSERT_TRUE(test::wait_until([&] { return !check_docker_trials(config, wait).empty(); }, 120s))
          << "the trial was not judged by the containers";
    }
    EXPECT_EQ(running_image(), image("2.3"));
    EXPECT_EQ(read_text(compose_), compose_text("2.3", restart));
    const UpdateRecord last = last_record();
    EXPECT_FALSE(last.success);
    EXPECT_TRUE(last.rolled_back) << last.message;
    EXPECT_FALSE(last.trial_until);
    EXPECT_EQ(load_update_history().value().records.size(), 1u) << "the update's record got its outcome";
    EXPECT_EQ(last.message.find("(Going back was cut off") != std::string::npos, c.noted) << last.message;
    EXPECT_EQ(kept_update().state, config::ChangeState::Failed);
    EXPECT_EQ(kept_update().detail, last.message);

    // Announced once: the watchdog raises it and notes that it did.
    auto unannounced = unannounced_docker_trials();
    ASSERT_EQ(unannounced.size(), 1u);
    EXPECT_EQ(unannounced[0].title, "Update rolled back: zelv-pacs 4.2 failed its trial, 2.3 runs again");
    EXPECT_TRUE(unannounced[0].rolled_back);
    ASSERT_TRUE(mark_docker_trial_announced(unannounced[0]));
    EXPECT_TRUE(unannounced_docker_trials().empty());
    // Nothing is left to settle or judge.
    EXPECT_TRUE(settle_unfinished_docker_updates(wait).empty());
    EXPECT_TRUE(check_docker_trials(config, wait).empty());
    EXPECT_EQ(running_image(), image("2.3"));
    fs::remove(update_history_path());
    remove_containers();
  }
}

// The real daemon, killed while it watches the new container of an update it runs.
TEST_F(ImageUpdateDaemon, AnUpdateCutOffByAKilledDaemonIsSettledAtItsNextStart) {
  push("2.3", kIdle);
  push("2.5", R"(["sh", "-c", "sleep 4; exit 1"])");
  start_on("2.3");
  const std::map<std::string, std::string> env{{"ZENTRIX_UPDATE_SETTLE_SECS", "10"}};
  std::optional<test::ApiDaemon> daemon;
  daemon.emplace(env);
  ASSERT_TRUE(daemon->listening());
  const auto daemon_log_size = [&] { return test::read_text(base_.path() / "daemon.log").size(); };
  std::thread update([&] { (void)daemon->post("/api/updates/zelv-pacs", R"({"tag":"2.5"})"); });
  const bool switched = test::wait_until([&] { return running_image() == image("2.5"); }, 5min);
  const auto update_outcome = [] {
    for (const auto& o : config::read_change_outcomes()) {
      if (o.kind == "update") return o;
    }
    return config::ChangeOutcome{};
  };
  EXPECT_EQ(update_outcome().state, config::ChangeState::Running);
  EXPECT_EQ(update_outcome().subject, "zelv-pacs to 2.5");
  ::kill(daemon->pid(), SIGKILL);
  update.join();
  daemon.reset();
  ASSERT_TRUE(switched) << "the update never started the new container";
  const UpdateRecord cut = last_record();
  ASSERT_EQ(cut.message, "Update of zelv-pacs from 2.3 to 2.5 started and has not finished");
  ASSERT_EQ(read_text(compose_), compose_text("2.5"));
  ASSERT_TRUE(fs::exists(compose_.string() + ".bak"));
  EXPECT_EQ(update_outcome().state, config::ChangeState::Interrupted);

  // The next start tries 2.5 as the update would have, sees it exit and puts 2.3 back before
  // the boot start starts anything.
  const std::size_t first_log = daemon_log_size();
  daemon.emplace(env);
  // The log file is the first daemon's too: only what comes after its lines counts.
  const auto new_log = [&] { return daemon->log().substr(std::min(first_log, daemon->log().size())); };
  ASSERT_TRUE(test::wait_until([&] { return new_log().find("boot start complete") != std::string::npos; }, 120s))
      << daemon->log();
  const std::string settled =
      "Update of zelv-pacs from 2.3 to 2.5 was interrupted; at the daemon's start 2.5 did not settle: the container "
      "pacs is exited (exit code 1). Rolled back to 2.3.";
  const UpdateRecord last = last_record();
  EXPECT_EQ(last.message, settled);
  EXPECT_FALSE(last.success);
  EXPECT_TRUE(last.rolled_back);
  EXPECT_EQ(load_update_history().value().records.size(), 1u) << "the interrupted update's record got its outcome";
  EXPECT_EQ(read_text(compose_), compose_text("2.3"));
  EXPECT_FALSE(fs::exists(compose_.string() + ".bak"));
  EXPECT_EQ(running_image(), image("2.3"));
  const std::string log = new_log();
  EXPECT_LT(log.find(settled), log.find("boot start complete")) << log;
  // Every face reads the end the daemon gave it, not "interrupted".
  const auto finished = json_of(daemon->get("/api/changes"));
  bool seen = false;
  for (const auto& c : finished) {
    if (c["kind"] != "update") continue;
    seen = true;
    EXPECT_EQ(c["state"], "failed") << finished.dump();
    EXPECT_EQ(c["subject"], "zelv-pacs to 2.5 (finishing an update that was cut off)") << finished.dump();
    EXPECT_EQ(c["detail"], settled) << finished.dump();
  }
  EXPECT_TRUE(seen) << finished.dump();
}

// The daemon killed during the update of a container stopped by hand, wherever the kill
// falls: its next start settles the update and its boot start starts nothing; the
// container stays stopped and marked.
TEST_F(ImageUpdateDaemon, AContainerStoppedByHandStaysStoppedThroughAKilledUpdate) {
  push("2.3", kIdle);
  push("2.4", kIdle);
  start_on("2.3");
  ASSERT_TRUE(services::stop_managed_service(config::load_config().value(), "pacs"));
  const std::map<std::string, std::string> env{{"ZENTRIX_UPDATE_SETTLE_SECS", "2"}};
  std::optional<test::ApiDaemon> daemon;
  daemon.emplace(env);
  ASSERT_TRUE(daemon->listening());
  const auto daemon_log_size = [&] { return test::read_text(base_.path() / "daemon.log").size(); };
  std::thread update([&] { (void)daemon->post("/api/updates/zelv-pacs", R"({"tag":"2.4"})"); });
  const bool begun = test::wait_until(
      [&] {
        auto history = load_update_history();
        return history && !history->records.empty();
      },
      5min);
  ::kill(daemon->pid(), SIGKILL);
  update.join();
  daemon.reset();
  ASSERT_TRUE(begun) << "the update never began";

  const std::size_t first_log = daemon_log_size();
  daemon.emplace(env);
  const auto new_log = [&] { return daemon->log().substr(std::min(first_log, daemon->log().size())); };
  ASSERT_TRUE(test::wait_until([&] { return new_log().find("boot start complete") != std::string::npos; }, 120s))
      << daemon->log();
  EXPECT_NE(last_record().message, "Update of zelv-pacs from 2.3 to 2.4 started and has not finished")
      << "the cut-off update was settled";
  EXPECT_TRUE(services::is_manually_stopped("pacs"));
  EXPECT_EQ(running_image(), "") << "nothing of the service runs";
  EXPECT_NE(new_log().find("boot start complete — 0 started"), std::string::npos) << new_log();
}

}  // namespace
}  // namespace zentrix::updates
