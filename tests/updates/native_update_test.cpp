// Native updates and rollbacks with real JVMs (the installed JDK standing in for the
// runtime) in a network namespace of the test's own, the build pulled from the cloud fake.

#include "updates/native_update.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/change_outcome.h"
#include "config/store.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "services/control.h"
#include "services/jar_manifest.h"
#include "services/native_process.h"
#include "services/update_trial.h"
#include "updates/staged_update.h"
#include "updates/update_trials.h"
#include "support/cloud_fake.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "release_bucket.h"

namespace zentrix::updates {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

constexpr std::string_view kService = "zelv-pacs";

// The kept outcome of the last change of `kind`, as every face reads it.
config::ChangeOutcome kept(std::string_view kind) {
  for (const auto& o : config::read_change_outcomes()) {
    if (o.kind == kind) return o;
  }
  return config::ChangeOutcome{};
}
constexpr std::uint16_t kPort = 8083;

services::JarEntry entry(std::string file, std::string sha) {
  return services::JarEntry{.file = std::move(file), .short_sha = std::move(sha), .built_at = "", .java_version = "25",
                            .size_mb = 0, .downloaded_at = ""};
}

void use_mode(config::DeploymentMode mode) {
  ASSERT_TRUE(config::update_config([&](config::ZentrixConfig& c) -> Status {
    c.deployment_mode = mode;
    c.daemon = config::default_daemon_config();
    test::use_small_jvm_heap(c, kService);
    return {};
  }));
}

TEST(NativeRollback, RulesWithoutProcesses) {
  test::TempBaseDir base;
  use_mode(config::DeploymentMode::Docker);
  EXPECT_EQ(update_native_service(kService).error().to_string(),
            "Validation failed: update_native_service is only available in native deployment mode");
  EXPECT_EQ(rollback_native_service(kService).error().to_string(),
            "Validation failed: rollback_native_service is only available in native deployment mode");
  EXPECT_EQ(rollback_native_service_to(kService, "x.jar").error().to_string(),
            "Validation failed: rollback_native_service_to is only available in native deployment mode");

  use_mode(config::DeploymentMode::Native);
  const fs::path jars = config::resolve_jars_dir(config::load_config().value());
  EXPECT_EQ(rollback_native_service(kService).error().to_string(),
            "No previous JAR recorded for zelv-pacs. Cannot rollback.");
  EXPECT_EQ(rollback_native_service("../../outside").error().to_string(),
            "No previous JAR recorded for ../../outside. Cannot rollback.");
  EXPECT_FALSE(fs::exists(jars / "zelv-pacs.manifest.json")) << "nothing to roll back to changes nothing";

  auto m = services::JarManifest::empty(std::string(kService));
  m.active = entry("zelv-pacs_c.jar", "c");
  m.history = {entry("zelv-pacs_b.jar", "b"), entry("zelv-pacs_a.jar", "a")};
  m.pending = entry("zelv-pacs_p.jar", "p");
  ASSERT_TRUE(services::save_jar_manifest(jars, m));
  write_text(jars / "zelv-pacs_a.jar", "the build rolled back to");
  EXPECT_EQ(rollback_native_service_to(kService, "zelv-pacs_c.jar").error().to_string(),
            "No history entry 'zelv-pacs_c.jar' for zelv-pacs.");

  // A stopped service: only the manifest changes, and the waiting build is dropped so that
  // the next start runs what was rolled back to.
  ASSERT_TRUE(rollback_native_service_to(kService, "zelv-pacs_a.jar"));
  const auto after = services::load_jar_manifest(jars, kService);
  EXPECT_EQ(after.active->file, "zelv-pacs_a.jar");
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.history.front().file, "zelv-pacs_c.jar");
  EXPECT_FALSE(process::read_pid_file(config::load_config().value(), kService)) << "nothing was started";
}

// What the trials' record says of a build on trial without any process: it is kept only
// while it is the active build and no rollback of it was begun; a rollback by hand ends
// its trial; a rollback cut off after the manifest went back is finished and left to be
// announced; and a start whose trial cannot be written brings nothing in.
TEST(NativeTrialRecord, RulesWithoutProcesses) {
  test::TempBaseDir base;
  use_mode(config::DeploymentMode::Native);
  const auto config = config::load_config().value();
  const fs::path jars = config::resolve_jars_dir(config);
  const auto manifest_with = [&](const std::string& active, std::vector<services::JarEntry> history = {}) {
    auto m = services::JarManifest::empty(std::string(kService));
    m.active = entry(active, active.substr(10, 1));
    m.history = std::move(history);
    ASSERT_TRUE(services::save_jar_manifest(jars, m));
  };
  const auto on_trial = [&](std::string_view why_rolled = {}) {
    EXPECT_TRUE(services::begin_trial(kService, services::TrialMode::Native, "zelv-pacs_a.jar", "zelv-pacs_b.jar"));
    EXPECT_TRUE(services::put_on_trial(kService, "zelv-pacs_b.jar", std::chrono::seconds(0)));
    if (!why_rolled.empty()) EXPECT_TRUE(services::mark_trial_rollback(kService, "zelv-pacs_b.jar", std::string(why_rolled)));
    return services::open_trial(kService).value();
  };

  struct KeepCase {
    const char* what;
    std::string active;
    const char* rollback;
    services::TrialState outcome;
  };
  for (const auto& c : {KeepCase{"its build is the active one", "zelv-pacs_b.jar", "", services::TrialState::Kept},
                        KeepCase{"another build is active", "zelv-pacs_a.jar", "", services::TrialState::Abandoned},
                        KeepCase{"its rollback was begun", "zelv-pacs_b.jar", "died", services::TrialState::Abandoned}}) {
    SCOPED_TRACE(c.what);
    manifest_with(c.active);
    keep_passed_trial(config, on_trial(c.rollback));
    const auto last = services::last_trial(kService).value();
    EXPECT_EQ(last.state, c.outcome) << last.message;
    EXPECT_FALSE(services::open_trial(kService));
  }

  // A rollback by hand during the trial ends it: the build rolled away from is not kept.
  manifest_with("zelv-pacs_b.jar", {entry("zelv-pacs_a.jar", "a")});
  write_text(jars / "zelv-pacs_a.jar", "the build rolled back to");
  (void)on_trial();
  ASSERT_TRUE(rollback_native_service_to(kService, "zelv-pacs_a.jar"));
  EXPECT_FALSE(services::open_trial(kService));
  EXPECT_EQ(services::last_trial(kService)->state, services::TrialState::Abandoned);
  EXPECT_EQ(services::last_trial(kService)->message, "rolled back by hand to zelv-pacs_a.jar");

  // The daemon was killed after the manifest went back, before the broken build's file was
  // deleted and the trial ended: its next start finishes that and leaves the alert to raise.
  manifest_with("zelv-pacs_a.jar");
  write_text(jars / "zelv-pacs_b.jar", "the broken build");
  (void)on_trial("was found stopped during its trial");
  settle_unfinished_updates();
  EXPECT_FALSE(fs::exists(jars / "zelv-pacs_b.jar"));
  const auto finished = services::last_trial(kService).value();
  EXPECT_EQ(finished.state, services::TrialState::RolledBack);
  EXPECT_NE(finished.message.find("was found stopped during its trial; rolled back to"), std::string::npos)
      << finished.message;
  EXPECT_NE(finished.message.find("finished at its next start"), std::string::npos) << finished.message;
  ASSERT_EQ(services::unannounced_trials().size(), 1u);
  ASSERT_TRUE(services::mark_trial_announced(kService, "zelv-pacs_b.jar"));
  EXPECT_TRUE(services::unannounced_trials().empty());
  EXPECT_EQ(services::load_jar_manifest(jars, kService).active->file, "zelv-pacs_a.jar");

  // Killed before the manifest went back, and the service was stopped by hand meanwhile:
  // the previous build is put back and the service left stopped, as the message says.
  manifest_with("zelv-pacs_b.jar", {entry("zelv-pacs_a.jar", "a")});
  write_text(jars / "zelv-pacs_b.jar", "the broken build");
  ASSERT_TRUE(services::mark_manually_stopped(kService));
  (void)on_trial("was found stopped during its trial");
  settle_unfinished_updates();
  const auto left = services::last_trial(kService).value();
  EXPECT_EQ(left.state, services::TrialState::RolledBack) << left.message;
  EXPECT_NE(left.message.find("rolled back to build a (zelv-pacs_a.jar); not started (stopped by hand)"),
            std::string::npos)
      << left.message;
  EXPECT_EQ(services::load_jar_manifest(jars, kService).active->file, "zelv-pacs_a.jar");
  EXPECT_FALSE(fs::exists(jars / "zelv-pacs_b.jar"));
  EXPECT_FALSE(process::read_pid_file(config, kService)) << "nothing was started";
  EXPECT_TRUE(services::is_manually_stopped(kService));
  // The update's kept outcome says it failed, not the "done" of its start.
  const auto kept = config::read_change_outcomes();
  const auto update = std::find_if(kept.begin(), kept.end(), [](const auto& o) { return o.kind == "update"; });
  ASSERT_NE(update, kept.end());
  EXPECT_EQ(update->state, config::ChangeState::Failed);
  EXPECT_EQ(update->subject, "zelv-pacs back to zelv-pacs_a.jar (zelv-pacs_b.jar failed its trial)");
  EXPECT_NE(update->detail.find("not started (stopped by hand)"), std::string::npos) << update->detail;
  ASSERT_TRUE(services::mark_trial_announced(kService, "zelv-pacs_b.jar"));
  ASSERT_TRUE(services::clear_manual_stop(kService));

  // A start that cannot write the trial of the build it would bring in changes nothing.
  auto m = services::JarManifest::empty(std::string(kService));
  m.active = entry("zelv-pacs_a.jar", "a");
  m.pending = entry("zelv-pacs_c.jar", "c");
  ASSERT_TRUE(services::save_jar_manifest(jars, m));
  write_text(jars / "zelv-pacs_c.jar", "a staged build");
  // The record's lock cannot be opened: no trial can be written (a record that does not
  // read is set aside and written anew, so it is the lock that must fail).
  const fs::path lock = config::base_dir() / "update_trials.json.lock";
  fs::remove(lock);
  fs::create_directory(lock);
  const auto started = services::start_native_service(config, kService);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("zelv-pacs_c.jar) was not brought in: its update trial could not be recorded"),
            std::string::npos)
      << started.error().to_string();
  const auto after = services::load_jar_manifest(jars, kService);
  EXPECT_EQ(after.active->file, "zelv-pacs_a.jar");
  EXPECT_EQ(after.pending->file, "zelv-pacs_c.jar");
  EXPECT_FALSE(process::read_pid_file(config, kService)) << "nothing was started";
}

class NativeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    ZENTRIX_REQUIRE_JAVA();
    // The fake's server thread starts inside the namespace.
    cloud_.emplace();
    endpoints_ = cloud_->endpoints();
    ASSERT_TRUE(cloud_->install_key());
    use_mode(config::DeploymentMode::Native);
    config_ = config::load_config().value();
    jars_ = config::resolve_jars_dir(config_);
    test::link_java_runtime(config::resolve_jres_dir(config_), "25");
    ASSERT_FALSE(test::build_health_jar(jars_, "zelv-pacs_old.jar").empty());
    auto m = services::JarManifest::empty(std::string(kService));
    m.active = entry("zelv-pacs_old.jar", "0ld0000");
    ASSERT_TRUE(services::save_jar_manifest(jars_, m));
    write_text(config::env_dir() / "general.env", "SERVER_PORT=8083\n");

    cloud_->put_object(kBucket, "jars/zelv-pacs/latest/meta.json",
                      nlohmann::json{{"service", "zelv-pacs"}, {"short_sha", "n3w0001"}, {"commit_sha", "c"},
                                     {"build_id", "2"}, {"built_at", "2026-06-01T00:00:00Z"}, {"java_version", "25"}}
                          .dump());
    cloud_->put_object(kBucket, "jars/zelv-pacs/latest/zelv-pacs.jar", read_text(jars_ / "zelv-pacs_old.jar"));
  }
  void TearDown() override {
    if (auto pid = process::read_pid_file(config_, kService)) (void)process::kill_process_tree(*pid);
  }

  bool answers() {
    return test::wait_until([] { return test::raw_http(kPort, "GET", "/actuator/health").status == 200; },
                            std::chrono::seconds(30));
  }
  std::string running_jar() { return test::running_service_jar(config_, kService); }
  // A copy of the old build runs as "zelv-pacs_new.jar", with the old one in the history.
  void run_new_with_old_in_history() {
    fs::copy_file(jars_ / "zelv-pacs_old.jar", jars_ / "zelv-pacs_new.jar");
    auto m = services::JarManifest::empty(std::string(kService));
    m.active = entry("zelv-pacs_new.jar", "n");
    m.history = {entry("zelv-pacs_old.jar", "o")};
    ASSERT_TRUE(services::save_jar_manifest(jars_, m));
    ASSERT_TRUE(services::start_native_service(config_, kService));
    ASSERT_TRUE(answers());
    ASSERT_EQ(running_jar(), "zelv-pacs_new.jar");
  }
  // The JAR files of the jars folder, sorted.
  std::vector<std::string> jar_files() const {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(jars_)) {
      if (e.path().extension() == ".jar") files.push_back(e.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  test::TempBaseDir base_;
  std::optional<test::CloudFake> cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
  // A new build must stay up 3 s after it answers (30 s in use).
  test::ScopedEnv settle_{"ZENTRIX_UPDATE_SETTLE_SECS", "3"};
  config::ZentrixConfig config_;
  fs::path jars_;
};

TEST_F(NativeUpdate, ARunningServiceRestartsOntoTheNewJar) {
  ASSERT_TRUE(services::start_native_service(config_, kService));
  ASSERT_TRUE(answers());
  const auto old_pid = process::read_pid_file(config_, kService);
  ASSERT_EQ(running_jar(), "zelv-pacs_old.jar");

  auto updated = update_native_service(kService);
  ASSERT_TRUE(updated) << updated.error().to_string();
  const std::string file = fs::path(updated->local_path).filename().string();
  EXPECT_EQ(running_jar(), file);
  EXPECT_FALSE(os::pid_alive(*old_pid));
  ASSERT_TRUE(answers());
  const auto manifest = services::load_jar_manifest(jars_, kService);
  EXPECT_EQ(manifest.active->file, file);
  EXPECT_FALSE(manifest.pending);
  EXPECT_EQ(manifest.history.front().file, "zelv-pacs_old.jar");
}

TEST_F(NativeUpdate, AStoppedServiceOnlyGetsThePendingBuild) {
  auto updated = update_native_service(kService);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_TRUE(updated->staged);
  EXPECT_EQ(updated->message, "zelv-pacs is not running: build n3w0001 is staged and will be tried at its next start");
  const auto manifest = services::load_jar_manifest(jars_, kService);
  EXPECT_EQ(manifest.active->file, "zelv-pacs_old.jar");
  EXPECT_EQ(manifest.pending->file, fs::path(updated->local_path).filename().string());
  EXPECT_FALSE(process::read_pid_file(config_, kService));
  EXPECT_TRUE(services::wait_port_free(kPort, 0));
}

// An update or apply never starts a service an operator stopped: the new build waits for
// the operator's start, and the answer says so. A service that runs is still updated and
// started.
TEST_F(NativeUpdate, AServiceStoppedByHandKeepsItsNewBuildPendingAndStaysStopped) {
  const auto update = [] { return update_native_service(kService); };
  const auto apply = []() -> Result<JarPullResult> {
    if (auto staged = download_service_update(kService); !staged) return fail(staged.error());
    return apply_service_update(kService);
  };
  const std::string left =
      "zelv-pacs updated to build n3w0001; not started (stopped by hand): the build is tried at its next start";
  struct Case {
    const char* what;
    std::function<Result<JarPullResult>()> way;
    bool running;          // started before (and, when stopped by hand, stopped by the operator)
    bool stopped_by_hand;
    bool port_held;        // another program listens on its port meanwhile
    std::string message;   // empty: updated and started on the new build
  };
  const Case cases[] = {
      {"update of a service stopped by hand", update, true, true, false, left},
      {"update of a service stopped by hand whose port another program took", update, true, true, true, left},
      {"apply of a build staged for a service stopped by hand", apply, true, true, false, left},
      {"update of a service that runs", update, true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (auto pid = process::read_pid_file(config_, kService)) (void)process::kill_process_tree(*pid);
    ASSERT_TRUE(services::clear_manual_stop(kService));
    auto m = services::JarManifest::empty(std::string(kService));
    m.active = entry("zelv-pacs_old.jar", "0ld0000");
    ASSERT_TRUE(services::save_jar_manifest(jars_, m));
    if (c.running) {
      ASSERT_TRUE(services::start_native_service(config_, kService));
      ASSERT_TRUE(answers());
    }
    if (c.stopped_by_hand) ASSERT_TRUE(services::stop_managed_service(config_, kService));
    std::optional<test::SilentListener> other;
    if (c.port_held) {
      other.emplace(kPort, test::BindTo::Any);
      ASSERT_TRUE(other->ok());
    }

    auto done = c.way();
    ASSERT_TRUE(done) << done.error().to_string();
    const auto manifest = services::load_jar_manifest(jars_, kService);
    if (c.message.empty()) {
      EXPECT_FALSE(done->staged);
      EXPECT_EQ(running_jar(), manifest.active->file);
      EXPECT_NE(manifest.active->file, "zelv-pacs_old.jar");
      EXPECT_TRUE(answers());
      continue;
    }
    EXPECT_TRUE(done->staged);
    EXPECT_EQ(done->message, c.message);
    EXPECT_EQ(manifest.active->file, "zelv-pacs_old.jar");
    ASSERT_TRUE(manifest.pending);
    EXPECT_EQ(manifest.pending->short_sha, "n3w0001");
    EXPECT_FALSE(process::read_pid_file(config_, kService)) << "nothing was started";
    EXPECT_TRUE(services::is_manually_stopped(kService));
    other.reset();
    EXPECT_TRUE(services::wait_port_free(kPort, 0));
  }
}

TEST_F(NativeUpdate, AFailedPullTouchesNothing) {
  ASSERT_TRUE(services::start_native_service(config_, kService));
  ASSERT_TRUE(answers());
  const auto pid = process::read_pid_file(config_, kService);
  const auto before = services::load_jar_manifest(jars_, kService);
  cloud_->inject(test::CloudFault{"GET", "zelv-pacs.jar?alt=media", 200, "not the build", {}, -1});

  auto updated = update_native_service(kService);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, ErrorKind::Validation);
  EXPECT_EQ(process::read_pid_file(config_, kService), pid);
  EXPECT_TRUE(os::pid_alive(*pid));
  EXPECT_EQ(services::load_jar_manifest(jars_, kService), before);
}

TEST_F(NativeUpdate, ARollbackOfARunningServiceSticksDespiteAPendingBuild) {
  fs::copy_file(jars_ / "zelv-pacs_old.jar", jars_ / "zelv-pacs_staged.jar");
  ASSERT_NO_FATAL_FAILURE(run_new_with_old_in_history());
  auto m = services::load_jar_manifest(jars_, kService);
  m.set_pending(entry("zelv-pacs_staged.jar", "s"));  // a pull staged a build meanwhile
  ASSERT_TRUE(services::save_jar_manifest(jars_, m));

  ASSERT_TRUE(rollback_native_service(kService));
  EXPECT_EQ(running_jar(), "zelv-pacs_old.jar");
  EXPECT_EQ(kept("update").state, config::ChangeState::Done) << kept("update").detail;
  EXPECT_EQ(kept("update").subject, "zelv-pacs back to its previous build");
  EXPECT_NE(kept("update").detail.find("zelv-pacs rolled back to build "), std::string::npos) << kept("update").detail;
  const auto after = services::load_jar_manifest(jars_, kService);
  EXPECT_EQ(after.active->file, "zelv-pacs_old.jar");
  EXPECT_FALSE(after.pending);
}

// A build that exits at its start (not a JAR at all) replaces the one on offer.
TEST_F(NativeUpdate, ABuildThatDoesNotComeUpIsRolledBack) {
  const std::pair<const char*, std::function<Result<JarPullResult>()>> ways[] = {
      {"update", [] { return update_native_service(kService); }},
      {"download and apply",
       []() -> Result<JarPullResult> {
         if (auto staged = download_service_update(kService); !staged) return fail(staged.error());
         return apply_service_update(kService);
       }},
  };
  cloud_->put_object(kBucket, "jars/zelv-pacs/latest/zelv-pacs.jar", "exits at once: no JAR");
  for (const auto& [what, update] : ways) {
    SCOPED_TRACE(what);
    if (!process::read_pid_file(config_, kService)) ASSERT_TRUE(services::start_native_service(config_, kService));
    ASSERT_TRUE(answers());

    auto updated = update();
    ASSERT_FALSE(updated);
    const std::string text = updated.error().to_string();
    // What happened, as it stands: no "Unexpected error" in front of it.
    EXPECT_TRUE(text.starts_with("Build n3w0001 (zelv-pacs_")) << text;
    EXPECT_NE(text.find("did not come up (zelv-pacs exited during its start"), std::string::npos) << text;
    EXPECT_NE(text.find("rolled back to build 0ld0000 (zelv-pacs_old.jar), which was started again"),
              std::string::npos)
        << text;
    EXPECT_EQ(running_jar(), "zelv-pacs_old.jar");
    EXPECT_TRUE(answers());
    const auto manifest = services::load_jar_manifest(jars_, kService);
    EXPECT_EQ(manifest.active->file, "zelv-pacs_old.jar");
    EXPECT_FALSE(manifest.pending);
    EXPECT_TRUE(manifest.history.empty()) << "the broken build is no rollback target";
    EXPECT_EQ(jar_files(), std::vector<std::string>{"zelv-pacs_old.jar"}) << "the broken build is deleted";
  }
}

TEST_F(NativeUpdate, AStartThatFailsAfterThePromotionPutsTheManifestBack) {
  // Another program holds the service's port: the start gives up after its wait.
  test::SilentListener holder(kPort);
  ASSERT_TRUE(holder.ok());
  auto updated = update_native_service(kService);
  ASSERT_FALSE(updated);
  const std::string text = updated.error().to_string();
  EXPECT_NE(text.find("Port 8083 is still in use"), std::string::npos) << text;
  EXPECT_NE(text.find("stays pending; the active build is zelv-pacs_old.jar)"), std::string::npos) << text;
  const auto manifest = services::load_jar_manifest(jars_, kService);
  EXPECT_EQ(manifest.active->file, "zelv-pacs_old.jar");
  ASSERT_TRUE(manifest.pending);
  EXPECT_NE(text.find(manifest.pending->file + " stays pending"), std::string::npos) << text;
  EXPECT_TRUE(manifest.history.empty());
}

TEST_F(NativeUpdate, ARollbackToABuildThatIsGoneOrChangedIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
  };
  const Case cases[] = {
      {"gone", [&] { fs::remove(jars_ / "zelv-pacs_old.jar"); },
       "The JAR zelv-pacs_old.jar to roll zelv-pacs back to is missing from " + jars_.string() +
           "; nothing was changed."},
      {"changed",
       [&] {
         write_text(jars_ / "zelv-pacs_old.jar.meta.json",
                    nlohmann::json{{"service", "zelv-pacs"}, {"short_sha", "0ld0000"}, {"commit_sha", "c"},
                                   {"build_id", "1"}, {"built_at", "2026-05-01T00:00:00Z"}, {"java_version", "25"},
                                   {"sha256", std::string(64, 'a')}}
                        .dump());
       },
       "Validation failed: The JAR zelv-pacs_old.jar to roll zelv-pacs back to does not match its recorded SHA-256 "
       "(expected " + std::string(64, 'a') + ", got "},
  };
  const std::pair<const char*, std::function<Status()>> rollbacks[] = {
      {"previous", [] { return rollback_native_service(kService); }},
      {"to", [] { return rollback_native_service_to(kService, "zelv-pacs_old.jar"); }},
  };
  ASSERT_NO_FATAL_FAILURE(run_new_with_old_in_history());
  const auto pid = process::read_pid_file(config_, kService);
  const std::string kept = read_text(jars_ / "zelv-pacs_old.jar");
  for (const auto& c : cases) {
    for (const auto& [how, rollback] : rollbacks) {
      SCOPED_TRACE(std::string(c.what) + " / " + how);
      write_text(jars_ / "zelv-pacs_old.jar", kept);
      fs::remove(jars_ / "zelv-pacs_old.jar.meta.json");
      c.damage();
      const auto before = services::load_jar_manifest(jars_, kService);
      auto done = rollback();
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().to_string().starts_with(c.error)) << done.error().to_string();
      EXPECT_EQ(services::load_jar_manifest(jars_, kService), before);
      EXPECT_EQ(process::read_pid_file(config_, kService), pid);
      EXPECT_TRUE(os::pid_alive(*pid));
      EXPECT_EQ(running_jar(), "zelv-pacs_new.jar");
    }
  }
}

TEST_F(NativeUpdate, ADamagedManifestStopsNothingAndKeepsEveryBuild) {
  ASSERT_TRUE(services::start_native_service(config_, kService));
  ASSERT_TRUE(answers());
  const auto pid = process::read_pid_file(config_, kService);
  for (const char* b : {"zelv-pacs_h1.jar", "zelv-pacs_h2.jar"}) {
    write_text(jars_ / b, "an earlier build");
    write_text(jars_ / (std::string(b) + ".meta.json"), "{}");
  }
  const fs::path path = services::jar_manifest_path(jars_, kService);
  const std::string text = read_text(path);
  const std::string damaged = text.substr(0, text.size() / 2);
  const auto builds = [&] { return jar_files(); };
  const auto before = builds();

  write_text(path, damaged);
  auto updated = update_native_service(kService);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().to_string().find("The JAR manifest " + path.string() + " is damaged"), std::string::npos)
      << updated.error().to_string();
  EXPECT_EQ(builds(), before);
  EXPECT_EQ(process::read_pid_file(config_, kService), pid);
  EXPECT_TRUE(os::pid_alive(*pid));

  // The forced restart stops nothing it could not start again: not with the damaged file,
  // nor with no manifest at all.
  write_text(path, damaged);
  auto forced = force_free_and_restart(kService, 5);
  ASSERT_FALSE(forced);
  EXPECT_NE(forced.error().find(path.string() + " is damaged"), std::string::npos) << forced.error();
  forced = force_free_and_restart(kService, 5);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(),
            "No active JAR recorded for zelv-pacs. Pull the JAR first. Nothing was stopped: it could not be started "
            "again.");
  EXPECT_EQ(kept("start").state, config::ChangeState::Failed);
  EXPECT_EQ(kept("start").subject, "zelv-pacs (restart)");
  EXPECT_EQ(kept("start").detail, forced.error());
  EXPECT_EQ(process::read_pid_file(config_, kService), pid);
  EXPECT_TRUE(os::pid_alive(*pid));
  EXPECT_EQ(builds(), before);
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(jars_)) {
    if (e.path().filename().string().starts_with("zelv-pacs.manifest.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(read_text(e.path()), damaged);
    }
  }
  EXPECT_EQ(aside, 2u);
}

// A build that answers its health and exits a moment later (at 20 s in the field; a second
// after its first answer here, within the settle time, however long its start took) is
// rolled back by the update, the apply, and the start that brings it in after an update of
// the stopped service.
TEST_F(NativeUpdate, ABuildThatDiesSoonAfterItAnsweredIsRolledBack) {
  write_text(config::env_dir() / "general.env", "SERVER_PORT=8083\nHEALTH_EXIT_AFTER_ANSWER=n3w0001:1000\n");
  const std::pair<const char*, std::function<Status()>> ways[] = {
      {"update",
       []() -> Status {
         if (auto updated = update_native_service(kService); !updated) return fail(updated.error());
         return {};
       }},
      {"download and apply",
       []() -> Status {
         if (auto staged = download_service_update(kService); !staged) return fail(staged.error());
         if (auto applied = apply_service_update(kService); !applied) return fail(applied.error());
         return {};
       }},
      {"update while stopped, then start",
       [this]() -> Status {
         if (auto pid = process::read_pid_file(config_, kService)) {
           if (auto stopped = services::stop_native_service(config_, kService); !stopped) return stopped;
         }
         auto staged = update_native_service(kService);
         if (!staged) return fail(staged.error());
         EXPECT_TRUE(staged->staged);
         return services::start_native_service(config_, kService);
       }},
  };
  for (const auto& [what, update] : ways) {
    SCOPED_TRACE(what);
    if (!process::read_pid_file(config_, kService)) ASSERT_TRUE(services::start_native_service(config_, kService));
    ASSERT_TRUE(answers());
    auto done = update();
    ASSERT_FALSE(done);
    const std::string text = done.error().to_string();
    EXPECT_NE(text.find("of zelv-pacs did not come up (zelv-pacs answered its health, then exited"), std::string::npos)
        << text;
    EXPECT_NE(text.find("rolled back to build 0ld0000 (zelv-pacs_old.jar), which was started again and answers its "
                        "health"),
              std::string::npos)
        << text;
    EXPECT_EQ(running_jar(), "zelv-pacs_old.jar");
    const auto manifest = services::load_jar_manifest(jars_, kService);
    EXPECT_EQ(manifest.active->file, "zelv-pacs_old.jar");
    EXPECT_FALSE(manifest.pending);
    EXPECT_EQ(jar_files(), std::vector<std::string>{"zelv-pacs_old.jar"});
    const auto trials = services::load_update_trials();
    ASSERT_FALSE(trials.empty());
    EXPECT_EQ(trials.back().state, services::TrialState::RolledBack);
    EXPECT_EQ(trials.back().previous, "zelv-pacs_old.jar");
  }
}

// What a kill -9 of the daemon during the health wait leaves: the new build made active,
// its trial still "checking", nothing running. The daemon's next start tries it again as
// an update does, and puts the previous build back when it does not come up.
TEST_F(NativeUpdate, AnUpdateCutOffDuringItsCheckIsSettledAtTheDaemonsStart) {
  struct Case {
    const char* what;
    const char* env;
    const char* runs;
    services::TrialState outcome;
    config::ChangeState kept;  // the update's kept outcome, no longer interrupted
  };
  const Case cases[] = {
      {"a build that comes up", "", "zelv-pacs_n3w0001.jar", services::TrialState::OnTrial, config::ChangeState::Done},
      {"a build that never comes up", "HEALTH_SILENT=n3w0001\nHEALTH_EXIT_AFTER=n3w0001:3000\n", "zelv-pacs_old.jar",
       services::TrialState::RolledBack, config::ChangeState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (auto pid = process::read_pid_file(config_, kService)) (void)process::kill_process_tree(*pid);
    write_text(config::env_dir() / "general.env", std::string("SERVER_PORT=8083\n") + c.env);
    fs::copy_file(jars_ / "zelv-pacs_old.jar", jars_ / "zelv-pacs_n3w0001.jar", fs::copy_options::overwrite_existing);
    auto m = services::JarManifest::empty(std::string(kService));
    m.active = entry("zelv-pacs_n3w0001.jar", "n3w0001");
    m.history = {entry("zelv-pacs_old.jar", "0ld0000")};
    ASSERT_TRUE(services::save_jar_manifest(jars_, m));
    ASSERT_TRUE(services::begin_trial(kService, services::TrialMode::Native, "zelv-pacs_old.jar", "zelv-pacs_n3w0001.jar"));

    settle_unfinished_updates();
    EXPECT_EQ(running_jar(), c.runs);
    EXPECT_TRUE(answers());
    const auto manifest = services::load_jar_manifest(jars_, kService);
    EXPECT_EQ(manifest.active->file, c.runs);
    EXPECT_FALSE(manifest.pending);
    const auto trials = services::load_update_trials();
    ASSERT_GE(trials.size(), 2u);
    EXPECT_EQ(trials[trials.size() - 2].state, services::TrialState::Abandoned);
    EXPECT_EQ(trials.back().state, c.outcome) << trials.back().message;
    EXPECT_FALSE(services::open_trial(kService) && services::open_trial(kService)->state == services::TrialState::Checking);
    EXPECT_EQ(kept("update").state, c.kept) << kept("update").detail;
    EXPECT_EQ(kept("update").subject,
              "zelv-pacs to build n3w0001 (zelv-pacs_n3w0001.jar) (finishing an update that was cut off)");
  }
}

// A rollback and the restart after a failed update say what they saw: a build that does
// not come up after the rollback is no "rolled back".
TEST_F(NativeUpdate, ARollbackWaitsForTheBuildItWentBackTo) {
  ASSERT_NO_FATAL_FAILURE(run_new_with_old_in_history());
  write_text(jars_ / "zelv-pacs_old.jar", "not a JAR: exits at once");
  auto done = rollback_native_service(kService);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().to_string().starts_with("zelv-pacs was rolled back to zelv-pacs_old.jar, which did not "
                                                   "come up: zelv-pacs exited during its start"))
      << done.error().to_string();
}

}  // namespace
}  // namespace zentrix::updates
