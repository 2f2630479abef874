// Native services as real JVMs (the installed JDK standing in for the runtime), in a
// network namespace of the test's own so that they can use their fixed ports.

#include "services/native_process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/store.h"
#include "os/process.h"
#include "services/control.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "services/memory_plan.h"
#include "services/native_table.h"
#include "support/child_process.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "process/kill.h"
#include "process/pid_file.h"

namespace zentrix::services {
namespace {

namespace fs = std::filesystem;
using test::raw_http;
using test::read_text;
using test::write_text;

constexpr std::string_view kService = "zelv-pacs";
constexpr std::uint16_t kPort = 8083;

// The environment the process started with, as "NAME=value" entries.
std::vector<std::string> environment_of(os::Pid pid) {
  std::vector<std::string> out;
  const std::string raw = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class NativeService : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    ZENTRIX_REQUIRE_JAVA();
    config_.daemon = config::default_daemon_config();
    config_.daemon->port = 9191;
    config_.daemon->api_key = "token-key";
    test::use_small_jvm_heap(config_, kService);
    java_ = test::link_java_runtime(config::resolve_jres_dir(config_), "25");
    jar_ = test::build_health_jar(config::resolve_jars_dir(config_), "zelv-pacs_abc1234.jar");
    ASSERT_FALSE(jar_.empty());
    // A freshly pulled build waits in the pending slot; the start promotes it.
    auto manifest = JarManifest::empty(std::string(kService));
    manifest.set_pending(JarEntry{.file = "zelv-pacs_abc1234.jar", .short_sha = "abc1234", .built_at = "",
                                  .java_version = "25", .size_mb = 0, .downloaded_at = ""});
    ASSERT_TRUE(save_jar_manifest(config::resolve_jars_dir(config_), manifest));
    write_text(config::env_dir() / "general.env",
               "SERVER_PORT=8083\nSPRING_DATASOURCE_URL=jdbc:mysql://127.0.0.1:{}/{}\nZELV_SERVICE=wrong\n");
    write_text(config::env_dir() / "database.env", "MYSQL_PORT=3310\n");
  }

  void TearDown() override {
    if (auto pid = process::read_pid_file(config_, kService)) (void)process::kill_process_tree(*pid);
  }

  bool answers() {
    return test::wait_until([] { return raw_http(kPort, "GET", "/actuator/health").status == 200; },
                            std::chrono::seconds(30));
  }

  test::TempBaseDir base_;
  config::ZentrixConfig config_;
  fs::path java_;
  fs::path jar_;
};

TEST_F(NativeService, StartsTheJvmWithItsEnvironmentAndStops) {
  ASSERT_TRUE(start_native_service(config_, kService));
  const auto pid = process::read_pid_file(config_, kService);
  ASSERT_TRUE(pid);
  EXPECT_EQ(read_text(process::pid_file_path(config_, kService)), std::to_string(*pid));
  ASSERT_TRUE(answers());
  EXPECT_TRUE(fs::exists(native_log_path(config_, kService)));
  EXPECT_EQ(load_jar_manifest(config::resolve_jars_dir(config_), kService).active->file, "zelv-pacs_abc1234.jar");

  // What the JVM was started with.
  std::vector<std::string> expected_args{java_.string()};
  for (const auto& flag : jvm_flags(config_.performance.services.at(std::string(kService)), false)) {
    expected_args.push_back(flag);
  }
  expected_args.push_back("-jar");
  expected_args.push_back(jar_.string());
  EXPECT_EQ(os::process_args(*pid), expected_args);
  const auto env = environment_of(*pid);
  for (const char* entry : {"ZELV_SERVICE=zelv-pacs", "SPRING_DATASOURCE_URL=jdbc:mysql://127.0.0.1:3310/zelv_dicom",
                            "MYSQL_PORT=3310", "ZELV_TOKEN_ENDPOINT=http://127.0.0.1:9191/api/gcp/token",
                            "ZELV_TOKEN_KEY=token-key", "SPRING_JPA_HIBERNATE_DDL_AUTO=update", "SERVER_PORT=8083"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
  }
  EXPECT_EQ(std::find(env.begin(), env.end(), "ZELV_SERVICE=wrong"), env.end());

  auto again = start_native_service(config_, kService);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::validation(fmt::format("Service zelv-pacs is already running (PID {})", *pid)));

  ASSERT_TRUE(stop_native_service(config_, kService));
  EXPECT_FALSE(os::pid_alive(*pid));
  EXPECT_FALSE(fs::exists(process::pid_file_path(config_, kService)));
  EXPECT_TRUE(wait_port_free(kPort, 0));
}

// A start is what the service does after it: it still runs and answers its health within
// the time a start may take, and stays up after its first answer for the settle time
// (1 s in the tests unless a row says), else the start fails naming the service, what was
// seen and the end of its log.
TEST_F(NativeService, AStartIsJudgedByTheServiceItself) {
  using namespace std::chrono_literals;
  const std::string settle(kStartSettleEnv);
  const auto running = [&] { return process::read_pid_file(config_, kService).has_value() &&
                                    os::pid_alive(*process::read_pid_file(config_, kService)); };
  const auto readiness = [] { return raw_http(kPort + 1000, "GET", "/actuator/health/readiness").status; };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::function<void()> before_verdict;  // waits for the thing the row is about
    std::optional<std::chrono::milliseconds> limit;
    std::vector<std::string> said;  // parts of the error, in order; none: the start is good
    bool still_runs;
  };
  const std::string log = native_log_path(config_, kService).string();
  const Case cases[] = {
      {"exits two seconds after its start", {{"HEALTH_SILENT", "zelv-pacs"}, {"HEALTH_EXIT_AFTER", "zelv-pacs:2000"}},
       [] {}, std::nullopt,
       {"zelv-pacs exited during its start; its log (" + log + ") ends: ",
        "Health: exiting with status 3, as HEALTH_EXIT_AFTER asks"},
       false},
      {"killed during the wait", {{"HEALTH_SILENT", "zelv-pacs"}},
       [&] {
         ASSERT_TRUE(test::wait_until(running));
         ::kill(static_cast<pid_t>(*process::read_pid_file(config_, kService)), SIGKILL);
       },
       std::nullopt, {"zelv-pacs exited during its start; its log (" + log + ")"}, false},
      {"never answers its health", {{"HEALTH_SILENT", "zelv-pacs"}}, [&] { ASSERT_TRUE(test::wait_until(running)); },
       1s, {"zelv-pacs did not answer its health within 1s of its start (nothing answers on :9083; it still runs as PID "},
       true},
      {"answers 503", {{"HEALTH_READINESS", "DOWN"}}, [&] { ASSERT_TRUE(test::wait_until([&] { return readiness() == 503; })); },
       1s, {"zelv-pacs did not answer its health within 1s of its start (its actuator on :9083 says it is not up; it "
            "still runs as PID "},
       true},
      {"answers its health, then exits", {{"HEALTH_EXIT_AFTER_ANSWER", "zelv-pacs:1500"}, {settle, "5"}}, [] {},
       std::nullopt,
       {"zelv-pacs answered its health, then exited ", "s later, within the 5s it had to stay up; its log (" + log +
                                                             ") ends: ",
        "Health: exiting with status 3, as HEALTH_EXIT_AFTER_ANSWER asks"},
       false},
      {"answers its health, then stops answering", {{"HEALTH_MUTE_AFTER_ANSWER", "zelv-pacs:500"}, {settle, "8"}},
       [] {}, std::nullopt,
       {"zelv-pacs answered its health, then stopped answering ", "s later (it still runs as PID ",
        "; its log (" + log + ") ends: ", "Health: no longer answering, as HEALTH_MUTE_AFTER_ANSWER asks"},
       true},
      {"healthy", {}, [] {}, std::nullopt, {}, true},
      {"healthy, for the program's own settle time", {{settle, std::nullopt}}, [] {}, std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    auto start = launch_native_service(config_, kService);
    ASSERT_TRUE(start) << start.error().to_string();
    c.before_verdict();
    const auto verdict = judge_native_start(config_, *start, c.limit);
    if (c.said.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().to_string();
    } else {
      ASSERT_FALSE(verdict);
      std::size_t at = 0;
      for (const auto& part : c.said) {
        at = verdict.error().message.find(part, at);
        EXPECT_NE(at, std::string::npos) << "no \"" << part << "\" in: " << verdict.error().message;
      }
    }
    EXPECT_EQ(running(), c.still_runs);
    ASSERT_TRUE(stop_native_service(config_, kService));
  }

  // A service found running for longer than the settle time is judged by one look.
  {
    ASSERT_TRUE(start_native_service(config_, kService));
    const auto pid = process::read_pid_file(config_, kService);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(test::wait_until([&] { return process_run_time(*pid).value_or(0) >= 4; }));
    test::ScopedEnv longer(settle, "3");
    const auto looked = std::chrono::steady_clock::now();
    EXPECT_TRUE(judge_running_service(config_, kService));
    EXPECT_LT(std::chrono::steady_clock::now() - looked, 3s) << "watched again for the settle time";
    ASSERT_TRUE(stop_native_service(config_, kService));
  }

  // The whole start says the same: it fails once the service is gone.
  test::ScopedEnv silent("HEALTH_SILENT", "zelv-pacs");
  test::ScopedEnv exits("HEALTH_EXIT_AFTER", "zelv-pacs:2000");
  auto started = start_native_service(config_, kService);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with("zelv-pacs exited during its start")) << started.error().message;
}

// A JVM of the service whose PID file does not read is still the service: the listing's
// "live" and a start find it by its command line, and the start neither kills it nor starts
// a second one; the PID file is put right.
TEST_F(NativeService, AnUnreadablePidFileDoesNotMakeARunningJvmStopped) {
  ASSERT_TRUE(start_native_service(config_, kService));
  const auto pid = process::read_pid_file(config_, kService);
  ASSERT_TRUE(pid);
  for (const char* text : {"", "not a number\n", "-1"}) {
    SCOPED_TRACE(text);
    write_text(process::pid_file_path(config_, kService), text);
    EXPECT_EQ(running_service_pid(config_, kService), pid);
    auto again = start_native_service(config_, kService);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AppError::validation(fmt::format("Service zelv-pacs is already running (PID {})", *pid)));
    EXPECT_TRUE(os::pid_alive(*pid)) << "the running JVM was killed";
    EXPECT_EQ(process::read_pid_file(config_, kService), pid);
  }
  fs::remove(process::pid_file_path(config_, kService));
  EXPECT_EQ(running_service_pid(config_, kService), pid);
  ASSERT_TRUE(stop_native_service(config_, kService));
  EXPECT_FALSE(os::pid_alive(*pid));
  EXPECT_EQ(running_service_pid(config_, kService), std::nullopt);
}

TEST_F(NativeService, WithoutMemoryPlanOnlyTheJarIsGiven) {
  config_.performance.enabled = false;
  ASSERT_TRUE(start_native_service(config_, kService));
  const auto pid = process::read_pid_file(config_, kService);
  ASSERT_TRUE(pid);
  EXPECT_EQ(os::process_args(*pid), (std::vector<std::string>{java_.string(), "-jar", jar_.string()}));
}

TEST_F(NativeService, StalePidFilesNeitherBlockNorKill) {
  // A number that now belongs to another process: the start goes on, the stop spares it.
  test::ChildProcess stranger = test::start_sleeper();
  write_text(process::pid_file_path(config_, kService), std::to_string(stranger.pid()));
  ASSERT_TRUE(start_native_service(config_, kService));
  const auto pid = process::read_pid_file(config_, kService);
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, static_cast<os::Pid>(stranger.pid()));
  ASSERT_TRUE(stop_native_service(config_, kService));

  write_text(process::pid_file_path(config_, kService), std::to_string(stranger.pid()));
  ASSERT_TRUE(stop_native_service(config_, kService));
  EXPECT_TRUE(stranger.running()) << "a process that is not the service was killed";
  EXPECT_FALSE(fs::exists(process::pid_file_path(config_, kService)));
}

TEST_F(NativeService, OrphanJvmOfOursIsSweptForeignListenerIsLeftAlone) {
  // Our JVM running without a PID file (an old build left behind, say).
  test::RunningProcess orphan(java_, {"-jar", jar_.string()}, {{"SERVER_PORT", "8083"}});
  ASSERT_GT(orphan.pid(), 0) << orphan.error();
  ASSERT_TRUE(answers());
  ASSERT_TRUE(stop_native_service(config_, kService));
  EXPECT_TRUE(test::wait_until([&] { return !os::pid_alive(static_cast<os::Pid>(orphan.pid())); }));
  EXPECT_TRUE(test::wait_until([] { return wait_port_free(kPort, 0); }));

  // Someone else's listener on the port: reported, not killed.
  test::ChildProcess foreign = test::start_listener(kPort);  // not a java, so never ours
  ASSERT_GT(foreign.pid(), 0);
  ASSERT_TRUE(stop_native_service(config_, kService));
  EXPECT_TRUE(foreign.running()) << "a foreign listener was killed";

  // And a start cannot take the port from it.
  auto blocked = start_native_service(config_, kService);
  ASSERT_FALSE(blocked);
  // The start that brings the staged build in puts it back as pending, and says so.
  EXPECT_EQ(blocked.error().kind, ErrorKind::Validation);
  EXPECT_TRUE(blocked.error().message.starts_with("Port 8083 is still in use after 15s — kill the holder and retry"))
      << blocked.error().message;
  EXPECT_FALSE(fs::exists(process::pid_file_path(config_, kService)));
}

// A frozen process cannot act on SIGKILL until it is thawed: the stop must say so.
TEST_F(NativeService, ASurvivorMakesTheStopFail) {
  const fs::path freezer = "/sys/fs/cgroup/freezer";
  ZENTRIX_REQUIRE_HOST(fs::exists(freezer / "cgroup.procs"), "no cgroup v1 freezer here");
  ASSERT_TRUE(start_native_service(config_, kService));
  const auto pid = process::read_pid_file(config_, kService);
  ASSERT_TRUE(pid);
  const fs::path group = freezer / fmt::format("zentrix-test-{}", getpid());
  fs::create_directories(group);
  write_text(group / "cgroup.procs", std::to_string(*pid));
  write_text(group / "freezer.state", "FROZEN");
  ASSERT_TRUE(test::wait_until([&] { return read_text(group / "freezer.state").starts_with("FROZEN"); }));

  auto stopped = stop_native_service(config_, kService);
  write_text(group / "freezer.state", "THAWED");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            AppError::internal(fmt::format("Could not stop zelv-pacs: PID {} is still running after the kill", *pid)));
  EXPECT_EQ(process::read_pid_file(config_, kService), pid) << "the PID file must stay while the process lives";

  EXPECT_TRUE(test::wait_until([&] { return !os::pid_alive(*pid); }));
  EXPECT_TRUE(test::wait_until([&] { return read_text(group / "cgroup.procs").empty(); }));
  fs::remove(group);
}

TEST_F(NativeService, MissingPiecesFailBeforeAnythingStarts) {
  EXPECT_EQ(start_native_service(config_, "zelv-nothing").error(), AppError::validation("Unknown service: zelv-nothing"));

  fs::remove(java_);
  EXPECT_EQ(start_native_service(config_, kService).error(),
            AppError::not_found_sentence("JRE 25 not found. Run `zelv-zentrix pull-jars` first."));
  java_ = test::link_java_runtime(config::resolve_jres_dir(config_), "25");

  auto none = start_native_service(config_, "zelv-orv");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(none.error().message.starts_with("No JAR available to start zelv-orv: ")) << none.error().message;
  EXPECT_TRUE(none.error().to_string().ends_with(". Run `zelv-zentrix pull-jars` first.")) << none.error().to_string();

  ASSERT_TRUE(start_native_service(config_, kService));  // promotes the pending build
  ASSERT_TRUE(stop_native_service(config_, kService));
  fs::remove(jar_);
  auto missing = start_native_service(config_, kService);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(process::pid_file_path(config_, kService)));

  // The viewer shares the web tier's nginx: stopping it stops nothing.
  EXPECT_TRUE(stop_native_service(config_, "brindle"));
}

// The JVM runs with the daemon's rights: a runtime or JAR folder another user owns, or a
// runtime that is theirs, is refused naming the setting, and nothing of theirs runs.
TEST_F(NativeService, ARuntimeOrJarAnotherUserControlsIsNeverRun) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make a folder of another user");
  test::TempDir tmp;
  const fs::path evil = tmp / "evil";
  const fs::path ran = tmp / "ran";
  const fs::path script = evil / "jres" / "temurin-25" / "bin" / "java";
  write_text(script, "#!/bin/sh\ntouch " + ran.string() + "\n");
  fs::permissions(script, fs::perms(0755));
  ASSERT_FALSE(test::build_health_jar(evil / "jars", "zelv-pacs_abc1234.jar").empty());
  auto manifest = JarManifest::empty(std::string(kService));
  manifest.active = JarEntry{.file = "zelv-pacs_abc1234.jar", .short_sha = "abc1234", .built_at = "",
                             .java_version = "25", .size_mb = 0, .downloaded_at = ""};
  ASSERT_TRUE(save_jar_manifest(evil / "jars", manifest));
  ASSERT_EQ(::chown(evil.c_str(), 65534, 65534), 0);
  const std::string theirs = "lies where another user can change it: " + evil.string() +
                             " belongs to another user (uid 65534), not to root";

  struct Case {
    std::function<void(config::ZentrixConfig&)> set;
    std::string refused;
  };
  for (const Case& c : std::initializer_list<Case>{
           {[&](config::ZentrixConfig& cfg) { cfg.jres_dir = (evil / "jres").string(); }, "`jres_dir` " + theirs},
           {[&](config::ZentrixConfig& cfg) { cfg.jars_dir = (evil / "jars").string(); }, "`jars_dir` " + theirs},
           {[&](config::ZentrixConfig& cfg) { cfg.native_logs_dir = (evil / "logs").string(); },
            "`native_logs_dir` " + theirs},
       }) {
    config::ZentrixConfig cfg = config_;
    c.set(cfg);
    auto started = start_native_service(cfg, kService);
    ASSERT_FALSE(started) << c.refused;
    EXPECT_EQ(started.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(started.error().message, "Refusing to start zelv-pacs: " + c.refused);
    EXPECT_FALSE(process::read_pid_file(cfg, kService));
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(evil / "logs"));

  // A runtime of theirs linked from root's own folder is refused as well.
  fs::remove(java_);
  fs::create_symlink(script, java_);
  ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
  auto linked = start_native_service(config_, kService);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message.starts_with("Refusing to start zelv-pacs: `jres_dir` " + theirs))
      << linked.error().message;
  EXPECT_FALSE(fs::exists(ran));
}

// The operations the GUI, the API and the watchdog use, in native mode, with the
// manual-stop set they keep.
TEST_F(NativeService, ManagedControlInNativeMode) {
  config_.deployment_mode = config::DeploymentMode::Native;
  ASSERT_TRUE(config::write_config(config_));

  // Restart of a service that is not running: the failed stop does not prevent the start.
  mark_manually_stopped(kService);
  ASSERT_TRUE(restart_managed_service(config_, kService));
  EXPECT_FALSE(is_manually_stopped(kService));
  const auto first = process::read_pid_file(config_, kService);
  ASSERT_TRUE(first);
  ASSERT_TRUE(answers());

  ASSERT_TRUE(restart_managed_service(config_, kService));
  const auto second = process::read_pid_file(config_, kService);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(os::pid_alive(*first));

  ASSERT_TRUE(stop_managed_service(config_, kService));
  EXPECT_FALSE(os::pid_alive(*second));
  EXPECT_TRUE(is_manually_stopped(kService));

  // A start that fails has already ended the manual stop.
  fs::remove(java_);
  ASSERT_FALSE(start_managed_service(config_, kService));
  EXPECT_FALSE(is_manually_stopped(kService));

  // A name outside the native table never reaches a PID or log file path.
  for (const char* name : {"../../etc/passwd", "zelv-nothing", ""}) {
    auto refused = stop_managed_service(config_, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), AppError::validation(fmt::format("Unknown service: {}", name)));
    EXPECT_FALSE(is_manually_stopped(name)) << name;
  }
}

TEST(WaitPortFree, OneAttemptWithoutTimeOut) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  EXPECT_TRUE(wait_port_free(8089, 0));
  test::EchoBackend holder(8089);
  ASSERT_TRUE(holder.listening());
  EXPECT_FALSE(wait_port_free(8089, 0));
}

}  // namespace
}  // namespace zentrix::services
