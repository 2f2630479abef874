// The watchdog on the program's own sources against real services: a JVM of the test JAR
// as a native service in a network namespace of the test's own, and a known container on
// the test engine. The host's service tools are replaced by a script that records its
// arguments, so that reviving the database row never touches the machine's own server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "commands/native_start.h"
#include "config/store.h"
#include "infra/infra.h"
#include "os/environment.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "services/compose_run.h"
#include "services/control.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "status_report/status_report.h"
#include "support/api_daemon.h"
#include "support/cloud_fake.h"
#include "support/docker_peer.h"
#include "support/log_capture.h"
#include "support/private_engine.h"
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

  static bool answers(std::chrono::seconds limit = 60s) {
    return test::wait_until([] { return test::raw_http(kJvmPort, "GET", "/actuator/health").status == 200; }, limit);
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

// A start that brings in a pending build checks it as an update does: one that dies within
// its settle time is rolled back by the start; one that dies later, on trial, is rolled
// back by the watchdog (not restarted); one that stays up through its trial is kept. The
// times are short here (settle 3 s); the shape is the one of a build dying at 20 s or 70 s.
TEST_F(WatchdogJvm, ABuildThatDiesAfterItCameUpIsRolledBackNotRestarted) {
  struct Case {
    const char* what;
    const char* exit_after_ms;  // none: it stays up
    const char* trial_secs;
    bool start_ok;
    services::TrialState outcome;
  };
  const Case cases[] = {
      {"dies within its settle time", "2500", "120", false, services::TrialState::RolledBack},
      {"dies on trial", "7000", "120", true, services::TrialState::RolledBack},
      {"stays up through its trial", nullptr, "4", true, services::TrialState::Kept},
  };
  // The hospital's record enables the service: the watchdog's listing names it whatever
  // the record holds by then.
  cloud_->put_document("hospital/H1", Json::parse(R"({"modules":{"mapValue":{"fields":{"orv":{"booleanValue":true}}}}})"));
  const fs::path jars = config::resolve_jars_dir(config_);
  const std::string env_text = test::read_text(config::env_dir() / "general.env");
  test::ScopedEnv settle("ZENTRIX_UPDATE_SETTLE_SECS", "3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv trial("ZENTRIX_UPDATE_TRIAL_SECS", c.trial_secs);
    const auto rolled_before = alerts_titled(*cloud_, "Update rolled back: zelv-orv").size();
    if (auto pid = live_pid()) (void)process::kill_process_tree(*pid);
    test::write_text(config::env_dir() / "general.env",
                     env_text + (c.exit_after_ms ? std::string("HEALTH_EXIT_AFTER=n3w0001:") + c.exit_after_ms + "\n" : ""));
    fs::copy_file(jars / "zelv-orv_0ld0000.jar", jars / "zelv-orv_n3w0001.jar", fs::copy_options::overwrite_existing);
    auto manifest = services::JarManifest::empty(std::string(kJvmService));
    manifest.active = services::JarEntry{"zelv-orv_0ld0000.jar", "0ld0000", "", "25", 0, ""};
    manifest.pending = services::JarEntry{"zelv-orv_n3w0001.jar", "n3w0001", "", "25", 0, ""};
    ASSERT_TRUE(services::save_jar_manifest(jars, manifest));

    // The service is stopped: the watchdog's own start, or a start from the command line,
    // brings the staged build in.
    auto started = services::start_managed_service(config_, kJvmService);
    EXPECT_EQ(started.has_value(), c.start_ok) << (started ? "" : started.error().to_string());
    if (!started) {
      const std::string text = started.error().to_string();
      EXPECT_NE(text.find("Build n3w0001 (zelv-orv_n3w0001.jar) of zelv-orv did not come up (zelv-orv answered its "
                          "health, then exited"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("rolled back to build 0ld0000 (zelv-orv_0ld0000.jar), which was started again and answers "
                          "its health"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(test::running_service_jar(config_, kJvmService), "zelv-orv_n3w0001.jar");
      const auto on_trial = services::open_trial(kJvmService);
      ASSERT_TRUE(on_trial);
      EXPECT_EQ(on_trial->state, services::TrialState::OnTrial);
      EXPECT_EQ(on_trial->previous, "zelv-orv_0ld0000.jar");
    }

    const WatchdogSources sources = live_watchdog_sources(2s);
    WatchdogState state;
    const auto ended = [&] {
      services::clear_native_name_cache();
      const auto trials = services::load_update_trials();
      return !trials.empty() && trials.back().fresh == "zelv-orv_n3w0001.jar" &&
             trials.back().state != services::TrialState::OnTrial;
    };
    if (c.start_ok) {
      ASSERT_TRUE(cycle_until(state, sources, ended, 60s)) << [&] {
        std::string seen = "none";
        const auto rows = services::list_services();
        if (!rows) seen = rows.error().to_string();
        for (const auto& row : rows.value_or(std::vector<services::ServiceInfo>{})) {
          if (row.name == kJvmService) seen = fmt::format("{} {}", services::status_text(row.status), row.detail.value_or(""));
        }
        const auto t = services::load_update_trials().back();
        return fmt::format("{}: {} until {}; row {}", t.fresh, services::trial_state_name(t.state),
                           base::format_rfc3339(t.until, base::TimeSuffix::Z), seen);
      }();
    }
    const auto record = services::load_update_trials().back();
    EXPECT_EQ(record.state, c.outcome) << record.message;
    const std::string runs = c.outcome == services::TrialState::Kept ? "zelv-orv_n3w0001.jar" : "zelv-orv_0ld0000.jar";
    EXPECT_TRUE(answers());
    EXPECT_EQ(test::running_service_jar(config_, kJvmService), runs);
    EXPECT_EQ(services::load_jar_manifest(jars, kJvmService).active->file, runs);
    if (c.outcome == services::TrialState::RolledBack) {
      EXPECT_FALSE(fs::exists(jars / "zelv-orv_n3w0001.jar")) << "the broken build is no rollback target";
      watchdog_cycle(state, sources);  // the old build runs on: nothing more is done
      EXPECT_EQ(test::running_service_jar(config_, kJvmService), "zelv-orv_0ld0000.jar");
    }
    const auto rolled = alerts_titled(*cloud_, "Update rolled back: zelv-orv");
    if (c.start_ok && c.outcome == services::TrialState::RolledBack) {
      ASSERT_EQ(rolled.size(), rolled_before + 1);
      EXPECT_EQ(rolled.back().severity, "critical");
      EXPECT_NE(rolled.back().message.find("zelv-orv_n3w0001.jar"), std::string::npos) << rolled.back().message;
      EXPECT_NE(rolled.back().message.find("previous build zelv-orv_0ld0000.jar"), std::string::npos)
          << rolled.back().message;
      EXPECT_TRUE(alerts_titled(*cloud_, "Auto-restarted: zelv-orv").empty()) << "the broken build is not restarted";
    } else {
      EXPECT_EQ(rolled.size(), rolled_before);
    }
  }
}

// kill -9 of the daemon during the health wait of a new build that never comes up: the
// next daemon settles that update before its boot start, trying the build again and
// putting the previous one back, instead of running the unchecked build.
TEST_F(WatchdogJvm, AnUpdateCutOffByAKilledDaemonIsSettledAtItsNextStart) {
  cloud_->put_document("hospital/H1", Json::parse(R"({"modules":{"mapValue":{"fields":{"orv":{"booleanValue":true}}}}})"));
  const fs::path jars = config::resolve_jars_dir(config_);
  test::write_text(config::env_dir() / "general.env",
                   test::read_text(config::env_dir() / "general.env") +
                       "HEALTH_SILENT=n3w0001\nHEALTH_EXIT_AFTER=n3w0001:8000\n");
  fs::copy_file(jars / "zelv-orv_0ld0000.jar", jars / "zelv-orv_n3w0001.jar");
  auto manifest = services::JarManifest::empty(std::string(kJvmService));
  manifest.active = services::JarEntry{"zelv-orv_0ld0000.jar", "0ld0000", "", "25", 0, ""};
  manifest.pending = services::JarEntry{"zelv-orv_n3w0001.jar", "n3w0001", "", "25", 0, ""};
  ASSERT_TRUE(services::save_jar_manifest(jars, manifest));

  {
    test::ApiDaemon first;
    ASSERT_TRUE(first.listening());
    std::thread start([&] { (void)first.post("/api/services/zelv-orv/start"); });
    const bool waiting = test::wait_until(
        [&] { return first.log().find("Started zelv-orv (PID") != std::string::npos; }, 60s);
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    start.join();
    ASSERT_TRUE(waiting) << first.log();
  }
  const auto cut = services::open_trial(kJvmService);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->state, services::TrialState::Checking);
  EXPECT_EQ(services::load_jar_manifest(jars, kJvmService).active->file, "zelv-orv_n3w0001.jar")
      << "the start had promoted the new build";

  test::ApiDaemon second;
  ASSERT_TRUE(second.listening());
  ASSERT_TRUE(test::wait_until(
      [&] { return second.log().find("zelv-orv: the cut-off update was tried again and rolled back") != std::string::npos; },
      90s))
      << second.log();
  EXPECT_TRUE(answers());
  EXPECT_EQ(test::running_service_jar(config_, kJvmService), "zelv-orv_0ld0000.jar");
  EXPECT_EQ(services::load_jar_manifest(jars, kJvmService).active->file, "zelv-orv_0ld0000.jar");
  const auto trials = services::load_update_trials();
  ASSERT_GE(trials.size(), 2u);
  EXPECT_EQ(trials[trials.size() - 2].state, services::TrialState::Abandoned);
  EXPECT_EQ(trials.back().state, services::TrialState::RolledBack) << trials.back().message;
  const auto log = second.log();
  EXPECT_LT(log.find("the update to zelv-orv_n3w0001.jar was cut off during its check"),
            log.find("boot start complete")) << log;
}

// kill -9 of the daemon at each step of a trial's rollback: as it begins, between the
// manifest going back and the broken build's file going, and just after its alert went
// out. The next daemon runs the previous build, ends the trial rolled back, and the
// hospital has exactly one "Update rolled back".
TEST_F(WatchdogJvm, ARollbackCutOffByAKilledDaemonIsFinishedAndAnnouncedOnce) {
  cloud_->put_document("hospital/H1", Json::parse(R"({"modules":{"mapValue":{"fields":{"orv":{"booleanValue":true}}}}})"));
  const fs::path jars = config::resolve_jars_dir(config_);
  const std::string env_text = test::read_text(config::env_dir() / "general.env");
  test::write_text(config::env_dir() / "general.env", env_text + "HEALTH_EXIT_AFTER=n3w0001:5000\n");
  const std::map<std::string, std::string> times{{"ZENTRIX_UPDATE_SETTLE_SECS", "2"},
                                                 {"ZENTRIX_UPDATE_TRIAL_SECS", "300"}};
  struct Case {
    const char* what;
    const char* kill_at;  // the first daemon's log line; none: the files are left as such a kill leaves them
    bool once_kept = false;  // and only once the watchdog's record holds the alert it pushed
  };
  const Case cases[] = {
      {"as the rollback begins", "zelv-orv_n3w0001.jar did not stay up"},
      {"between the manifest and the file", nullptr},
      {"after its alert went out", "Watchdog alert pushed: Update rolled back: zelv-orv", true},
  };
  const auto alert_kept = [] {
    const auto kept = load_watchdog_state(config::base_dir() / kWatchdogStateFile).service_alerts;
    const auto open = kept.find("zelv-orv");
    return open != kept.end() && open->second.category == "update_rolled_back";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (auto pid = live_pid()) (void)process::kill_process_tree(*pid);
    const auto before = alerts_titled(*cloud_, "Update rolled back: zelv-orv");
    fs::remove(config::base_dir() / kWatchdogStateFile);
    fs::copy_file(jars / "zelv-orv_0ld0000.jar", jars / "zelv-orv_n3w0001.jar", fs::copy_options::overwrite_existing);
    auto manifest = services::JarManifest::empty(std::string(kJvmService));
    manifest.active = services::JarEntry{"zelv-orv_0ld0000.jar", "0ld0000", "", "25", 0, ""};
    manifest.pending = services::JarEntry{"zelv-orv_n3w0001.jar", "n3w0001", "", "25", 0, ""};
    ASSERT_TRUE(services::save_jar_manifest(jars, manifest));
    if (c.kill_at) {
      // The log goes on from the daemons of the rows before, which wrote the same lines.
      const fs::path log = config::base_dir() / "daemon.log";
      const std::size_t from = fs::exists(log) ? fs::file_size(log) : 0;
      test::ApiDaemon first(times);
      ASSERT_TRUE(first.listening());
      (void)first.post("/api/services/zelv-orv/start");
      ASSERT_TRUE(test::wait_until(
          [&] { return first.log().find(c.kill_at, from) != std::string::npos && (!c.once_kept || alert_kept()); },
          5min))
          << first.log();
      ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    } else {
      // The new build came up, went on trial and died; its rollback put the previous build
      // back in the manifest and was cut off before the new build's file went.
      ASSERT_TRUE(services::begin_trial(kJvmService, services::TrialMode::Native, "zelv-orv_0ld0000.jar",
                                        "zelv-orv_n3w0001.jar"));
      ASSERT_TRUE(services::put_on_trial(kJvmService, "zelv-orv_n3w0001.jar", 300s));
      ASSERT_TRUE(services::mark_trial_rollback(kJvmService, "zelv-orv_n3w0001.jar", "was found stopped during its trial"));
      manifest.pending.reset();
      ASSERT_TRUE(services::save_jar_manifest(jars, manifest));
    }
    test::ApiDaemon second(times);
    ASSERT_TRUE(second.listening());
    // The next daemon's watchdog looks a minute after its start (later on a loaded machine).
    const auto announced = [&] {
      const auto t = services::last_trial(kJvmService);
      return t && t->state == services::TrialState::RolledBack && !t->announce &&
             alerts_titled(*cloud_, "Update rolled back: zelv-orv").size() > before.size();
    };
    ASSERT_TRUE(test::wait_until(announced, 5min)) << second.log();
    const auto rolled = alerts_titled(*cloud_, "Update rolled back: zelv-orv");
    ASSERT_EQ(rolled.size(), before.size() + 1) << second.log();
    // The previous build runs: started by the rollback, or, where the killed daemon's start
    // of it did not come up, by the next daemon's watchdog a cycle later.
    ASSERT_TRUE(answers(5min)) << second.log();
    EXPECT_EQ(test::running_service_jar(config_, kJvmService), "zelv-orv_0ld0000.jar") << second.log();
    EXPECT_EQ(services::load_jar_manifest(jars, kJvmService).active->file, "zelv-orv_0ld0000.jar");
    EXPECT_FALSE(fs::exists(jars / "zelv-orv_n3w0001.jar")) << "the broken build is no rollback target";
    const auto ended = services::last_trial(kJvmService).value();
    EXPECT_EQ(ended.state, services::TrialState::RolledBack) << ended.message;
    EXPECT_FALSE(ended.announce) << "its alert went out";
    // The alert open in the record is the one raised (until the next look resolves it).
    const auto fresh = std::ranges::find_if(rolled, [&](const AlertDoc& a) {
      return std::ranges::none_of(before, [&](const AlertDoc& b) { return b.id == a.id; });
    });
    ASSERT_NE(fresh, rolled.end());
    const auto state = load_watchdog_state(config::base_dir() / kWatchdogStateFile);
    if (state.service_alerts.contains("zelv-orv")) {
      EXPECT_EQ(state.service_alerts.at("zelv-orv").alert_id, fresh->id);
    } else {
      EXPECT_TRUE(fresh->resolved);
    }
  }
}

// A new build on trial dies, and the build it replaced was deleted meanwhile: the trial
// changes nothing (the new build is neither deleted nor left stopped), says that the
// rollback could not be made, and the new build is started again as any service that
// goes down.
TEST_F(WatchdogJvm, ATrialWithNothingToGoBackToKeepsTheNewBuild) {
  cloud_->put_document("hospital/H1", Json::parse(R"({"modules":{"mapValue":{"fields":{"orv":{"booleanValue":true}}}}})"));
  const fs::path jars = config::resolve_jars_dir(config_);
  const fs::path env = config::env_dir() / "general.env";
  const std::string env_text = test::read_text(env);
  test::write_text(env, env_text + "HEALTH_EXIT_AFTER=n3w0001:20000\n");
  fs::copy_file(jars / "zelv-orv_0ld0000.jar", jars / "zelv-orv_n3w0001.jar");
  auto manifest = services::JarManifest::empty(std::string(kJvmService));
  manifest.active = services::JarEntry{"zelv-orv_0ld0000.jar", "0ld0000", "", "25", 0, ""};
  manifest.pending = services::JarEntry{"zelv-orv_n3w0001.jar", "n3w0001", "", "25", 0, ""};
  ASSERT_TRUE(services::save_jar_manifest(jars, manifest));
  test::ScopedEnv settle("ZENTRIX_UPDATE_SETTLE_SECS", "2");
  test::ScopedEnv trial("ZENTRIX_UPDATE_TRIAL_SECS", "120");
  ASSERT_TRUE(services::start_managed_service(config_, kJvmService));
  ASSERT_TRUE(services::open_trial(kJvmService));
  fs::remove(jars / "zelv-orv_0ld0000.jar");

  WatchdogSources sources = live_watchdog_sources(10s);
  // Its start again in the same look gets a build that stays: one timed to die could die
  // during that start's settle on a slow machine, which is a failed start.
  sources.revert_trial = [&, revert = sources.revert_trial](const config::ZentrixConfig& config,
                                                          const services::UpdateTrial& trial, std::string_view why) {
    auto outcome = revert(config, trial, why);
    test::write_text(env, env_text);
    return outcome;
  };
  WatchdogState state;
  ASSERT_TRUE(cycle_until(state, sources, [&] { return !services::open_trial(kJvmService); }, 3min));
  const auto ended = services::last_trial(kJvmService).value();
  EXPECT_EQ(ended.state, services::TrialState::Abandoned) << ended.message;
  EXPECT_NE(ended.message.find("could not be rolled back: The JAR zelv-orv_0ld0000.jar to roll zelv-orv back to is "
                               "missing"),
            std::string::npos)
      << ended.message;
  EXPECT_TRUE(fs::exists(jars / "zelv-orv_n3w0001.jar")) << "the last runnable build is kept";
  EXPECT_EQ(services::load_jar_manifest(jars, kJvmService).active->file, "zelv-orv_n3w0001.jar");
  const auto said = alerts_titled(*cloud_, "Update could not be rolled back: zelv-orv");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].severity, "critical");
  EXPECT_TRUE(alerts_titled(*cloud_, "Update rolled back: zelv-orv").empty());
  // Started again in the same look: the new build runs.
  EXPECT_TRUE(answers());
  EXPECT_EQ(test::running_service_jar(config_, kJvmService), "zelv-orv_n3w0001.jar");
}

// A service that dies at once at every start is not "started": the watchdog's start waits
// for it to come up, sees it gone, and says it is down, rather than claiming a restart.
TEST_F(WatchdogJvm, AServiceThatDiesAtOnceIsDownNotRestarted) {
  cloud_->put_document("hospital/H1", Json::parse(R"({"modules":{"mapValue":{"fields":{"orv":{"booleanValue":true}}}}})"));
  test::write_text(config::env_dir() / "general.env",
                   test::read_text(config::env_dir() / "general.env") + "HEALTH_EXIT_AFTER=0ld0000:200\n");
  const WatchdogSources sources = live_watchdog_sources(20s);
  WatchdogState state;
  watchdog_cycle(state, sources);
  EXPECT_TRUE(alerts_titled(*cloud_, "Auto-restarted: zelv-orv").empty());
  const auto down = alerts_titled(*cloud_, "Service down: zelv-orv");
  ASSERT_EQ(down.size(), 1u);
  // The start's own verdict: the service died before it answered, in its log's words.
  EXPECT_TRUE(down[0].message.starts_with("Service zelv-orv is stopped and auto-restart failed: zelv-orv exited during "
                                          "its start; its log ("))
      << down[0].message;
  EXPECT_NE(down[0].message.find("as HEALTH_EXIT_AFTER asks"), std::string::npos) << down[0].message;
}

// An operator's stop is kept on every path that starts services (the daemon's boot start,
// the watchdog on a look taken before or after, a slow stop, a look while the turn of
// another start or stop is held) until an operator starts the service again; the
// set-up's own step is such a start and says so. The same holds for the Database. Rows in
// order, each on what the rows before it left.
TEST_F(WatchdogJvm, AnOperatorsStopIsKeptUntilAnOperatorStartsTheService) {
  cloud_->put_document("hospital/H1", Json::parse(R"({"modules":{"mapValue":{"fields":{"orv":{"booleanValue":true}}}}})"));
  test::ScopedEnv settle(std::string(services::kStartSettleEnv), "2");
  const WatchdogSources live = live_watchdog_sources(2s);
  WatchdogState state;
  std::optional<std::vector<services::ServiceInfo>> stale;  // a listing taken earlier
  const auto look_now = [&] {
    services::clear_native_name_cache();
    stale = services::list_services().value();
  };
  const auto cycle_on_stale = [&] {
    WatchdogSources sources = live;
    sources.list_services = [&]() -> Result<std::vector<services::ServiceInfo>> { return *stale; };
    watchdog_cycle(state, sources);
  };
  const auto step = [&](commands::NativeStartOptions options) {
    options.waits = {120s, 50ms, 0ms};
    const auto done = commands::setup_start_native_services(options);
    EXPECT_TRUE(done) << done.error();
    return done ? done->at(0).action + ": " + done->at(0).message : std::string();
  };
  commands::NativeStartOptions boot;
  boot.keep_manual_stops = true;
  std::optional<os::InterProcessLock> turn;  // another start or stop under way
  // The Database was stopped for maintenance (nothing answers on its port here).
  ASSERT_TRUE(services::mark_manually_stopped(infra::kDatabase));

  struct Row {
    const char* what;
    std::function<void()> act;
    bool runs;
    bool marked;
    const char* step_said = nullptr;  // what the set-up step's action said
  };
  std::string said;
  const Row rows[] = {
      {"an operator's stop", [&] { ASSERT_TRUE(services::stop_managed_service(config_, kJvmService)); }, false, true},
      {"the daemon's boot start", [&] { said = step(boot); }, false, true,
       "skipped: Stopped by hand — left stopped until it is started"},
      {"a watchdog cycle", [&] { watchdog_cycle(state, live); }, false, true},
      {"a look at it running, started outside the program",
       [&] {
         ASSERT_TRUE(services::revive_managed_service(config_, kJvmService, false));
         watchdog_cycle(state, live);
       },
       true, true},
      {"then killed: the mark that look left is kept",
       [&] {
         ASSERT_EQ(::kill(static_cast<pid_t>(*live_pid()), SIGKILL), 0);
         ASSERT_TRUE(test::wait_until([&] { return !live_pid(); }, 30s));
         watchdog_cycle(state, live);
       },
       false, true},
      {"an operator's start after a listing that saw it stopped",
       [&] {
         look_now();
         ASSERT_TRUE(services::start_managed_service(config_, kJvmService));
         cycle_on_stale();
       },
       true, false},
      {"an operator's stop after a listing that saw it running",
       [&] {
         look_now();
         ASSERT_TRUE(services::stop_managed_service(config_, kJvmService));
         cycle_on_stale();
         watchdog_cycle(state, live);
       },
       false, true},
      {"the set-up's own step starts it and says so", [&] { said = step({}); }, true, false,
       "started: Started (it had been stopped by hand)"},
      {"killed while another start or stop holds the turn",
       [&] {
         turn.emplace(services::service_action_turn("test").value());
         ASSERT_EQ(::kill(static_cast<pid_t>(*live_pid()), SIGKILL), 0);
         ASSERT_TRUE(test::wait_until([&] { return !live_pid(); }, 30s));
         watchdog_cycle(state, live);
       },
       false, false},
      {"that turn was an operator's stop",
       [&] {
         ASSERT_TRUE(services::mark_manually_stopped(kJvmService));
         turn.reset();
         watchdog_cycle(state, live);
       },
       false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    said.clear();
    row.act();
    services::clear_native_name_cache();
    EXPECT_EQ(live_pid().has_value(), row.runs);
    EXPECT_EQ(services::is_manually_stopped(kJvmService), row.marked);
    if (row.step_said) {
      EXPECT_EQ(said, row.step_said);
    }
    EXPECT_TRUE(alerts_titled(*cloud_, "Auto-restarted: zelv-orv").empty());
    EXPECT_TRUE(alerts_titled(*cloud_, "Service down: zelv-orv").empty());
  }

  // The Database stopped for maintenance: every look above, a listing taken while it still
  // answered, and a look since leave its mark; the watchdog never asks the host to start
  // it, nor while another start or stop of the host's services holds the turn.
  auto answering = services::database_service_row(config_);
  answering.status = services::ServiceStatus::Running;
  stale = std::vector{answering};
  cycle_on_stale();
  watchdog_cycle(state, live);
  EXPECT_TRUE(services::is_manually_stopped(infra::kDatabase));
  ASSERT_TRUE(services::clear_manual_stop(infra::kDatabase));
  turn.emplace(services::service_action_turn("test").value());
  watchdog_cycle(state, live);
  turn.reset();
  EXPECT_EQ(tools_.calls().find("start"), std::string::npos) << tools_.calls();
  EXPECT_TRUE(alerts_titled(*cloud_, "Auto-restarted: Database").empty());
  EXPECT_TRUE(alerts_titled(*cloud_, "Service down: Database").empty());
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

// A container that exits a few seconds after each start, restarted each time by the
// engine's restart policy (as the program's compose file sets it): the watchdog counts the
// engine's restarts, raises one crash loop without restarting it itself, the listing says
// it keeps restarting, and a new daemon's watchdog (from the kept record) raises nothing
// again.
TEST(WatchdogContainer, TheEnginesRestartsOfADyingContainerAreACrashLoop) {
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
  test::docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--restart", "unless-stopped", "--name", name,
                   orv.ref(), "sh", "-c", "sleep 2; exit 3"});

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
  ASSERT_TRUE(cycle_until(state, sources, [&] { return !alerts_titled(cloud, "Service down: " + row).empty(); }, 90s));
  const auto down = alerts_titled(cloud, "Service down: " + row);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].severity, "critical");
  EXPECT_NE(down[0].message.find("each time restarted by the container engine"), std::string::npos) << down[0].message;
  EXPECT_TRUE(alerts_titled(cloud, "Auto-restarted: " + row).empty()) << "the watchdog left the restarts to the engine";

  // The listing (the command line's status and the page) says it keeps restarting.
  const auto listed = sources.list_services();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, services::ServiceStatus::Error);
  EXPECT_TRUE(listed->front().detail.value_or("").starts_with("Keeps restarting: the container engine restarted it "))
      << listed->front().detail.value_or("");

  // A new daemon's watchdog starts from the kept record: the alert stays the one.
  WatchdogState after_restart = load_watchdog_state(config::base_dir() / kWatchdogStateFile);
  EXPECT_EQ(after_restart.service_alerts.size(), 1u);
  const auto count = [&] { return test::docker_ok({"inspect", "-f", "{{.RestartCount}}", name}); };
  const std::string before = count();
  ASSERT_TRUE(test::wait_until([&] { return count() != before; }, 60s));
  watchdog_cycle(after_restart, sources);
  watchdog_cycle(after_restart, sources);
  EXPECT_EQ(alerts_titled(cloud, "Service down: " + row).size(), 1u);
  EXPECT_TRUE(alerts_titled(cloud, "Auto-restarted: " + row).empty());
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

// Containers as the engine leaves them before the watchdog first looks (a new install, or
// a kept record that did not read): one that keeps dying under "restart: always", and one
// the engine gave up on after "on-failure:3". The listing
// (and so the command line and the page) says which; the watchdog raises what the engine
// did, never claims restarts of its own it did not make, and restarts none in the
// engine's place.
TEST(WatchdogContainer, WhatTheEngineDidBeforeTheFirstLookIsSaidAsSuch) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  RecordingServiceTools tools;
  test::TempBaseDir base;
  test::ScopedEnv docker_host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  test::change_config([](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.telemetry_enabled = false;
  });
  struct Case {
    const char* what;
    std::vector<std::string> run;  // `docker run` options and command after the image
    std::function<bool(const std::string&)> ready;  // on "{{.RestartCount}} {{.State.Status}} {{.State.OOMKilled}}"
    const char* detail;        // how the listing's row begins
    const char* said;          // in the alert raised
    bool started_by_watchdog;  // the watchdog starts it again (the engine does not)
  };
  const Case cases[] = {
      {"keeps dying under restart: always",
       {"--restart", "always", "sh", "-c", "sleep 1; exit 3"},
       [](const std::string& s) { return std::stoi(s) >= 4; },
       "Keeps restarting: the container engine restarted it ",
       "each time restarted by the container engine (its restart policy). This alert",
       false},
      {"given up on after on-failure:3",
       {"--restart", "on-failure:3", "sh", "-c", "exit 4"},
       [](const std::string& s) { return s.starts_with("3 exited"); },
       "Keeps restarting: the container engine restarted it 3 times and gave up",
       "the engine has now given up on it",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::CloudFake cloud;
    const auto endpoints = cloud.endpoints();
    ASSERT_TRUE(cloud.install_key("H1"));
    const std::string u = test::unique_name();
    test::ScopedImageTag orv("local/zelv-orv-" + u);
    test::ContainerJanitor janitor;
    const std::string name = janitor.add(u + "-orv");
    std::vector<std::string> run{"run", "-d", "--pull", "never", "--network", "none", "--name", name};
    const auto image_at = std::find(c.run.begin(), c.run.end(), "sh");
    run.insert(run.end(), c.run.begin(), image_at);
    run.push_back(orv.ref());
    run.insert(run.end(), image_at, c.run.end());
    test::docker_ok(run);
    ASSERT_TRUE(test::wait_inspect(name, "{{.RestartCount}} {{.State.Status}} {{.State.OOMKilled}}", c.ready));
    const std::string run_before = test::docker_ok({"inspect", "-f", "{{.State.StartedAt}}", name});

    WatchdogSources sources = live_watchdog_sources(3s);
    sources.list_services = [all = sources.list_services, &name]() -> Result<std::vector<services::ServiceInfo>> {
      auto rows = all();
      if (!rows) return rows;
      std::erase_if(*rows, [&](const services::ServiceInfo& s) { return s.container_name != name; });
      return rows;
    };
    const auto listed = sources.list_services();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const std::string row = listed->front().name;
    EXPECT_TRUE(listed->front().detail.value_or("").starts_with(c.detail)) << listed->front().detail.value_or("");

    WatchdogState state;  // the first look
    watchdog_cycle(state, sources);
    std::vector<AlertDoc> said;
    for (const auto* title : {"Service down: ", "Auto-restarted: "}) {
      for (auto& a : alerts_titled(cloud, title + row)) said.push_back(std::move(a));
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].message.find(c.said), std::string::npos) << said[0].message;
    EXPECT_EQ(said[0].message.find("after the watchdog had restarted it"), std::string::npos) << said[0].message;
    const bool started = test::docker_ok({"inspect", "-f", "{{.State.StartedAt}}", name}) != run_before;
    if (!c.started_by_watchdog) {
      EXPECT_EQ(said[0].title, "Service down: " + row);
      // The engine's restarts go on: its count is not reset by a restart of the watchdog's.
      EXPECT_GE(std::stoi(test::docker_ok({"inspect", "-f", "{{.RestartCount}}", name})), 4);
    } else {
      EXPECT_TRUE(started) << "the engine no longer starts it: the watchdog does";
    }
  }
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

// The Docker Engine stops under running containers (an engine of the test's own, as the
// shared one serves other tests): within two looks one critical alert names it, kept
// across a restart of the daemon; the cloud report shows each service last reported as an
// error saying why, never an empty map; once the engine is back the alert is resolved
// once and the report shows the services again.
TEST(WatchdogEngine, AnEngineThatStopsIsRaisedOnceAndResolvedOnceItIsBack) {
  test::PrivateEngine engine;
  ZENTRIX_REQUIRE_PRIVATE_ENGINE(engine);
  RecordingServiceTools tools;
  test::TempBaseDir base;
  test::CloudFake cloud;
  const auto endpoints = cloud.endpoints();
  ASSERT_TRUE(cloud.install_key("H1"));
  test::ScopedEnv docker_host("DOCKER_HOST", engine.host());
  test::change_config([](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.telemetry_enabled = true;
  });
  engine.docker_ok({"tag", test::PrivateEngine::kImage, "local/zelv-orv:1"});
  engine.docker_ok({"run", "-d", "--pull", "never", "--network", "none", "--restart", "always", "--name", "orv",
                    "local/zelv-orv:1", "sh", "-c", test::kIdleScript});
  const WatchdogSources sources = live_watchdog_sources(2s);
  const auto report = [] { status_report::report_status(status_report::live_status_report_sources(), 60, 9090); };
  const auto orv_row = [&] {
    return cloud.document_fields("hospital/H1")->at("services")["mapValue"]["fields"]["ORV"]["mapValue"]["fields"];
  };
  constexpr const char* kDown = "Services unknown: the Docker Engine cannot be asked";
  WatchdogState state;
  watchdog_cycle(state, sources);
  report();
  EXPECT_EQ(orv_row()["status"], Json::parse(R"({"stringValue":"running"})"));
  EXPECT_EQ(orv_row()["container_name"], Json::parse(R"({"stringValue":"orv"})"));

  test::LogCapture log("daemon::scheduler");
  engine.stop();
  watchdog_cycle(state, sources);
  EXPECT_TRUE(alerts_titled(cloud, kDown).empty());
  watchdog_cycle(state, sources);
  auto raised = alerts_titled(cloud, kDown);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].severity, "critical");
  EXPECT_NE(raised[0].message.find("Docker not running"), std::string::npos) << raised[0].message;
  report();
  EXPECT_EQ(orv_row()["status"], Json::parse(R"({"stringValue":"error"})"));
  EXPECT_EQ(orv_row()["container_name"], Json::parse(R"({"stringValue":"orv"})"));
  EXPECT_NE(orv_row()["detail"].value("stringValue", "").find("Docker not running"), std::string::npos)
      << orv_row().dump();
  const auto zentrix = cloud.document_fields("hospital/H1")->at("zentrix")["mapValue"]["fields"];
  EXPECT_EQ(zentrix["online"], Json::parse(R"({"booleanValue":true})")) << "the daemon itself is up";

  // A new daemon's watchdog, from the kept record: nothing raised again.
  state = load_watchdog_state(config::base_dir() / kWatchdogStateFile);
  watchdog_cycle(state, sources);
  EXPECT_EQ(alerts_titled(cloud, kDown).size(), 1u);
  // The host's database is still started and looked at: without the engine its own port
  // says whether it came up.
  for (const auto& line : log.lines()) {
    if (line.starts_with("Watchdog: failed to restart Database")) EXPECT_EQ(line.find("Docker"), std::string::npos) << line;
  }

  ASSERT_EQ(engine.start_again(), "");
  ASSERT_TRUE(cycle_until(state, sources, [&] { return alerts_titled(cloud, kDown)[0].resolved; }, 60s));
  watchdog_cycle(state, sources);
  EXPECT_EQ(alerts_titled(cloud, kDown).size(), 1u);
  const auto notices = alerts_titled(cloud, "Resolved: the services can be listed again");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].category, "service_recovered");
  ASSERT_TRUE(test::wait_until([&] { return engine.docker_ok({"inspect", "-f", "{{.State.Status}}", "orv"}) == "running"; }, 60s));
  report();
  EXPECT_EQ(orv_row()["status"], Json::parse(R"({"stringValue":"running"})"));
  EXPECT_FALSE(orv_row().contains("detail"));
}

}  // namespace
}  // namespace zentrix::watchdog

namespace zentrix::watchdog {
namespace {

// A service of the compose file (and of the hospital's modules) whose container is removed:
// the listing (the command line's status, the page) and the cloud record keep its row,
// stopped and saying that it has no container; the watchdog names it within two looks,
// creates it again from the compose file and resolves that once it runs. One stopped by
// hand and then removed is shown the same but left alone.
TEST(WatchdogContainer, AServiceWhoseContainerIsGoneKeepsItsRowAndIsCreatedAgain) {
  test::PrivateEngine engine;
  ZENTRIX_REQUIRE_PRIVATE_ENGINE(engine);
  RecordingServiceTools tools;
  test::TempBaseDir base;
  test::TempDir work;
  test::ScopedEnv docker_host("DOCKER_HOST", engine.host());
  const fs::path compose = work / "hospital" / "docker-compose.yml";
  const auto service_lines = [](const std::string& key, const std::string& image) {
    return "  " + key + ":\n    image: " + image + "\n    container_name: " + key +
           "\n    network_mode: none\n    stop_grace_period: 1s\n    command: [\"sh\", \"-c\", \"" +
           test::kIdleScript + "\"]\n";
  };
  fs::create_directories(compose.parent_path());
  test::write_text(compose, "services:\n" + service_lines("orv", "local/zelv-orv:1") +
                                service_lines("pathology", "local/zelv-jomble:1"));
  engine.docker_ok({"tag", test::PrivateEngine::kImage, "local/zelv-orv:1"});
  engine.docker_ok({"tag", test::PrivateEngine::kImage, "local/zelv-jomble:1"});
  test::change_config([&](config::ZentrixConfig& c) {
    c.deployment_mode = config::DeploymentMode::Docker;
    c.telemetry_enabled = false;
    c.docker_compose_path = compose.string();
  });
  const auto config = config::load_config().value();
  const std::string row = "Jomble (Pathology)";
  const auto state_of = [&](const std::string& name) {
    auto out = engine.docker({"inspect", "-f", "{{.State.Status}}", name});
    return out.success() ? std::string(base::trim(out.stdout_text)) : std::string("absent");
  };

  struct Case {
    const char* what;
    bool stopped_by_hand;
  };
  for (const auto& c : {Case{"removed behind the program's back", false}, Case{"stopped by hand, then removed", true}}) {
    SCOPED_TRACE(c.what);
    test::CloudFake cloud;
    const auto endpoints = cloud.endpoints();
    ASSERT_TRUE(cloud.install_key("H1"));
    cloud.put_document("hospital/H1", Json::parse(R"({"modules":{"mapValue":{"fields":{
        "orv":{"booleanValue":true},"jomble":{"booleanValue":true}}}}})"));
    const auto record_row = [&] {
      status_report::report_status(status_report::live_status_report_sources(), 60, 9090);
      return cloud.document_fields("hospital/H1")->at("services")["mapValue"]["fields"][row]["mapValue"]["fields"];
    };
    ASSERT_TRUE(services::run_docker_compose(compose, {"up", "-d"}));
    const WatchdogSources sources = live_watchdog_sources(20s);
    WatchdogState state;
    watchdog_cycle(state, sources);
    EXPECT_EQ(record_row()["status"], Json::parse(R"({"stringValue":"running"})"));

    if (c.stopped_by_hand) ASSERT_TRUE(services::stop_managed_service(config, "pathology"));
    engine.docker_ok({"rm", "-f", "pathology"});
    const auto listed = services::list_services();
    ASSERT_TRUE(listed) << listed.error().to_string();
    const auto gone = std::ranges::find(*listed, row, &services::ServiceInfo::name);
    ASSERT_NE(gone, listed->end());
    EXPECT_EQ(gone->status, services::ServiceStatus::Stopped);
    EXPECT_EQ(gone->container_name, "pathology");
    EXPECT_EQ(gone->detail.value_or(""), "Not created: the compose file has the service pathology, but the container "
                                         "engine has no container pathology.");
    const auto recorded = record_row();
    EXPECT_EQ(recorded["status"], Json::parse(R"({"stringValue":"stopped"})"));
    EXPECT_EQ(recorded["detail"]["stringValue"], *gone->detail);

    watchdog_cycle(state, sources);
    watchdog_cycle(state, sources);
    const auto restarted = alerts_titled(cloud, "Auto-restarted: " + row);
    if (c.stopped_by_hand) {
      EXPECT_TRUE(restarted.empty());
      EXPECT_TRUE(alerts_titled(cloud, "Service down: " + row).empty());
      EXPECT_EQ(state_of("pathology"), "absent");
      EXPECT_EQ(record_row()["status"], Json::parse(R"({"stringValue":"stopped"})"));
    } else {
      ASSERT_EQ(restarted.size(), 1u);
      EXPECT_EQ(restarted[0].message,
                "Service " + row + " was without a container and was automatically restarted by the watchdog.");
      EXPECT_EQ(state_of("pathology"), "running");
      ASSERT_TRUE(cycle_until(state, sources, [&] { return alerts_titled(cloud, "Auto-restarted: " + row)[0].resolved; }));
      watchdog_cycle(state, sources);
      EXPECT_EQ(alerts_titled(cloud, "Auto-restarted: " + row).size(), 1u);
      EXPECT_EQ(alerts_titled(cloud, "Resolved: " + row + " is running again").size(), 1u);
      const auto back = record_row();
      EXPECT_EQ(back["status"], Json::parse(R"({"stringValue":"running"})"));
      EXPECT_FALSE(back.contains("detail"));
    }
    EXPECT_EQ(state_of("orv"), "running") << "the other service is left as it was";
    (void)engine.docker({"rm", "-f", "orv", "pathology"});
    (void)services::clear_manual_stop("pathology");
  }
}

}  // namespace
}  // namespace zentrix::watchdog
