// Updates, staged updates, rollbacks and forced restarts of a native service through the
// real dispatcher, with real JVMs (the health JAR as zelv-pacs on its port 8083) in a
// network namespace of the test's own and the build pulled from the cloud fake. What
// starts the service is the daemon's (the program run as a daemon of the test's), or is
// refused without it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "services/control.h"
#include "services/native_process.h"
#include "support/api_daemon.h"
#include "support/private_netns.h"
#include "support/raw_http.h"
#include "updates/native_update.h"
#include "gui_commands/jar_fixture.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::answer_of;
using test::by_name;
using test::command_answer;
using test::error_of;
using test::kPacs;
using test::phases_of;
using test::progress_events;
using test::run_command;


// Drives a service's update, rollback and forced-restart commands and checks four things against
// each other: the command's answer, its progress events, the manifest on disk and the JVM left
// running. Tests start from one active build, zelv-pacs_old.jar, with a newer build published in
// the cloud fake and the service stopped until a test calls start(). The helpers look up the PID
// file and the process table afresh at each call, because a command may have replaced the JVM in
// between. The suites below are aliases of this fixture, so they share its set-up and clean-up.
class JarJvm : public test::JarCloud {
 protected:
  // The steps build on each other: the mode is set before the configuration is loaded, the runtime
  // link needs config_, and the JAR must exist before the manifest names it and before its bytes
  // are published.
  void SetUp() override {
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    ZENTRIX_REQUIRE_JAVA();
    test::JarCloud::SetUp();
    set_mode(config::DeploymentMode::Native);
    config_ = config::load_config().value();
    test::link_java_runtime(config::resolve_jres_dir(config_), "25");
    ASSERT_FALSE(test::build_health_jar(jars(), "zelv-pacs_old.jar").empty());
    auto m = services::JarManifest::empty(std::string(kPacs));
    m.active = test::jar_entry("zelv-pacs_old.jar", "0ld0000");
    ASSERT_TRUE(services::save_jar_manifest(jars(), m));
    test::write_text(config::env_dir() / "general.env", "SERVER_PORT=8083\n");
    // The published build has the same bytes as the installed one, so it answers the same health
    // request after an update. The tests therefore tell builds apart by file name and not by
    // behaviour.
    publish_pacs(test::read_text(jars() / "zelv-pacs_old.jar"));
  }
  void TearDown() override {
    // The PID comes from the file and not from a remembered value, since a command may have
    // restarted the service under another one. The result is dropped because the process may
    // already be gone.
    if (auto pid = process::read_pid_file(config_, kPacs)) (void)process::kill_process_tree(*pid);
  }

  // Goes through the service layer and not through a command, so it works in tests that run no
  // daemon. It returns after the health request has answered, so a PID read next belongs to a JVM
  // that is up.
  void start() {
    ASSERT_TRUE(services::start_native_service(config_, kPacs));
    ASSERT_TRUE(answers());
  }
  // Polls for up to 60 seconds, because a JVM needs time before it listens. Only status 200
  // counts; a refused connection or another status means another try.
  static bool answers() {
    return test::wait_until([] { return test::raw_http(test::kPacsPort, "GET", "/actuator/health").status == 200; },
                            std::chrono::seconds(60));
  }
  // A PID file can outlive its process, so the process is checked as well. No file and a dead
  // process both give nullopt, and two such results compare equal, which lets a test check "still
  // stopped" and "same process" with one comparison.
  std::optional<os::Pid> running_pid() const {
    auto pid = process::read_pid_file(config_, kPacs);
    if (!pid || !os::pid_alive(*pid)) return std::nullopt;
    return pid;
  }
  std::string running_jar() const { return test::running_service_jar(config_, kPacs); }
  // The service runs as a child of `daemon`, not of this process: it outlives the window.
  bool daemons(const test::ApiDaemon& daemon) const {
    const auto pid = running_pid();
    const auto process = pid ? os::read_process(*pid) : std::nullopt;
    // A process that has ended between the two lookups counts as not the daemon's. Both ids are
    // widened to long so that the comparison does not depend on their types.
    return process && static_cast<long>(process->ppid) == static_cast<long>(daemon.pid());
  }
  // Another copy of the build under `file`, for a manifest's history.
  void copy_build(const std::string& file) { fs::copy_file(jars() / "zelv-pacs_old.jar", jars() / file); }

  // A copy taken in native mode. A later set_mode changes what the commands see but not this copy,
  // so the helpers keep looking in the same places.
  config::ZentrixConfig config_;
};

using NativeUpdateCommands = JarJvm;

TEST_F(NativeUpdateCommands, TheDownloadReportsEachChunkAndAStoppedServiceKeepsTheBuildStaged) {
  // start() was not called, so there is no JVM to restart: the update ends with the build staged,
  // and the daemon is not needed.
  const auto run = run_command("update_native_service", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json;
  const auto result = ordered_json::parse(run.answer.json);
  const std::string file = fs::path(result["local_path"].get<std::string>()).filename().string();
  EXPECT_EQ(result["staged"], true);

  const auto events = progress_events(run);
  ASSERT_GE(events.size(), 4u);
  // Comparing the dumps of ordered JSON checks the order of the keys as well as their values.
  // Total is still 0 here because the first event goes out before the size is known.
  EXPECT_EQ(events[0].dump(), (ordered_json{{"service", "zelv-pacs"}, {"phase", "downloading"},
                                            {"message", "Downloading update…"}, {"downloaded", 0}, {"total", 0},
                                            {"percent", 0.0}, {"index", 1}, {"count", 1}})
                                  .dump());
  // The size of the finished file on disk is the expected total, so the event is checked against
  // what was really written.
  const auto size = fs::file_size(jars() / file);
  EXPECT_EQ(events[1]["total"], size);
  EXPECT_EQ(events[1]["percent"], 8.0);
  double last = 8.0;
  std::size_t i = 2;
  // With a known size the download fills the range from 8 to 90 percent and may not step back. The
  // loop leaves i at the first event of another phase; if events go 0, 8, 49, 90, done, then i
  // ends at 4.
  for (; events[i]["phase"] == "downloading"; ++i) {
    EXPECT_GE(events[i]["percent"].get<double>(), last);
    last = events[i]["percent"].get<double>();
  }
  EXPECT_DOUBLE_EQ(last, 90.0);
  const auto phases = phases_of(run);
  // An index into the events is used as an offset into the phases, which relies on phases_of
  // giving one entry per event in the same order. A stop or start phase after the download would
  // show up here.
  const std::vector<std::string> rest(phases.begin() + static_cast<std::ptrdiff_t>(i), phases.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"done 100"}));
  EXPECT_EQ(events.back()["message"], updates::staged_text(kPacs, "n3w0001"));
  EXPECT_FALSE(running_pid());
  // The new build is recorded as pending and not as active, since no start has promoted it.
  EXPECT_EQ(manifest().pending->file, file);
}

// The window's update of a running service is the daemon's: the new JVM is the daemon's
// child, and the window's end does not end it.
TEST_F(NativeUpdateCommands, ARunningServiceIsRestartedOntoTheNewJarByTheDaemon) {
  start();
  // Kept from before the update, so that the test can show below that this very process has ended
  // and was not merely joined by a second one.
  const auto old_pid = running_pid();
  // The daemon comes up after the service, so the first JVM cannot be its child. When daemons()
  // holds later, the JVM must be one that the update started.
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const auto run = run_command("update_native_service", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json << daemon.log();
  const auto result = ordered_json::parse(run.answer.json);
  const std::string file = fs::path(result["local_path"].get<std::string>()).filename().string();
  EXPECT_EQ(result["message"], "zelv-pacs updated to build n3w0001 and started");
  EXPECT_EQ(result["short_sha"], "n3w0001");
  EXPECT_EQ(phases_of(run), std::vector<std::string>{"done 100"});
  // The size in the message is the answer's size_mb rounded to one decimal: 1.26 would read as 1.3
  // MB.
  EXPECT_EQ(progress_events(run).back()["message"],
            fmt::format("Updated to build n3w0001 ({:.1f} MB)", result["size_mb"].get<double>()));

  EXPECT_EQ(running_jar(), file);
  EXPECT_FALSE(os::pid_alive(*old_pid));
  EXPECT_TRUE(answers());
  EXPECT_TRUE(daemons(daemon)) << daemon.log();
  EXPECT_EQ(manifest().active->file, file);
  // The build that was replaced goes to the front of the history, which is where a plain rollback
  // looks for its target.
  EXPECT_EQ(manifest().history.front().file, "zelv-pacs_old.jar");
}

// Without the daemon the window starts no JVM of its own: whatever would start the service
// is refused with the reason, and nothing changes.
TEST_F(NativeUpdateCommands, WithoutTheDaemonWhatWouldStartTheServiceIsRefused) {
  start();
  copy_build("zelv-pacs_a.jar");
  auto m = manifest();
  // The history entry gives both rollbacks a target, and the download below gives the apply a
  // staged build. Each command is thus refused for the lack of a daemon and not for the lack of
  // something to do.
  m.history = {test::jar_entry("zelv-pacs_a.jar", "aaaaaaa")};
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  ASSERT_TRUE(run_command("download_service_update", by_name(kPacs)).answer.ok);
  // Taken after the download, which itself writes the pending entry. A snapshot from before it
  // would differ from the manifest in each case below.
  const std::string manifest_before = test::read_text(services::jar_manifest_path(jars(), kPacs));
  const std::string refusal = error_of(commands::daemon_needed_text(kPacs));
  const std::string by_service_name = ordered_json{{"name", kPacs}}.dump();
  const std::string to_a = ordered_json{{"serviceName", kPacs}, {"file", "zelv-pacs_a.jar"}}.dump();

  struct Case {
    // The state the service must be in before the command runs; the loop brings it about.
    bool running;
    const char* command;
    std::string args;
  };
  // The stopped cases are commands that would start a stopped service. Update and rollback are
  // absent there because they leave a stopped service stopped and so need no daemon. The running
  // cases come first, so one JVM serves all six and is stopped once for the last three.
  const std::vector<Case> cases = {
      {true, "update_native_service", by_name(kPacs)}, {true, "apply_service_update", by_name(kPacs)},
      {true, "rollback_native_service", by_name(kPacs)}, {true, "rollback_native_service_to", to_a},
      {true, "restart_service", by_service_name},      {true, "force_free_and_restart", by_name(kPacs)},
      {false, "apply_service_update", by_name(kPacs)},
      {false, "start_service", by_service_name},        {false, "restart_service", by_service_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with the service {}", c.command, c.running ? "running" : "stopped"));
    if (c.running && !running_pid()) start();
    // This stop does not mark the service as stopped by hand, so an apply would still want to
    // start it and has to be refused.
    if (!c.running && running_pid()) ASSERT_TRUE(services::stop_native_service(config_, kPacs));
    const auto pid = running_pid();
    const auto run = run_command(c.command, c.args);
    EXPECT_EQ(answer_of(run), refusal);
    const auto phases = phases_of(run);
    // Some commands may send no progress at all. One that does must send a single closing error,
    // with no download or stop phase before it.
    if (!phases.empty()) EXPECT_EQ(phases, std::vector<std::string>{"error 100"});
    // For a running service this means the same process, not just some process; for a stopped one
    // both sides are nullopt.
    EXPECT_EQ(running_pid(), pid);
    EXPECT_EQ(test::read_text(services::jar_manifest_path(jars(), kPacs)), manifest_before);
  }
  // The one download is the explicit one made before the loop. An update that fetched the build
  // before noticing the missing daemon would make it two.
  EXPECT_EQ(jar_downloads(), 1u) << "the refused update downloads nothing";

  // Stopped by hand, the apply starts nothing: it is made here, and the build stays staged.
  ASSERT_TRUE(services::mark_manually_stopped(kPacs));
  const auto left = run_command("apply_service_update", by_name(kPacs));
  ASSERT_TRUE(left.answer.ok) << left.answer.json;
  EXPECT_NE(ordered_json::parse(left.answer.json)["message"].get<std::string>().find("not started (stopped by hand)"),
            std::string::npos)
      << left.answer.json;
  EXPECT_FALSE(running_pid());
  EXPECT_EQ(test::read_text(services::jar_manifest_path(jars(), kPacs)), manifest_before);
}

TEST_F(NativeUpdateCommands, StoppedUnknownDockerAndUnknownSize) {
  // Without the bucket's listing the size is unknown: every download event says 0 %.
  cloud_->inject(test::CloudFault{"GET", "/o?", 500, {}, {}, -1});
  auto run = run_command("update_native_service", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json;
  for (const auto& e : progress_events(run)) {
    // Without a total no share can be worked out, so the percentage stays at 0 and does not move
    // through the 8 to 90 range of a normal download.
    if (e["phase"] == "downloading") EXPECT_TRUE(e["total"] == 0 && e["percent"] == 0.0) << e.dump();
  }
  const auto phases = phases_of(run);
  EXPECT_EQ(phases.back(), "done 100");
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "stopping 5"), 0) << "it was not running";
  EXPECT_EQ(manifest().active->file, "zelv-pacs_old.jar");
  EXPECT_EQ(manifest().pending->file,
            fs::path(ordered_json::parse(run.answer.json)["local_path"].get<std::string>()).filename().string());
  EXPECT_FALSE(running_pid());

  run = run_command("update_native_service", by_name("bogus"));
  // The name is checked after the first event has gone out, so an unknown service shows a download
  // phase before the error. The refusal by mode further down comes earlier and sends the error
  // alone.
  EXPECT_EQ(phases_of(run), (std::vector<std::string>{"downloading 0", "error 100"}));
  EXPECT_EQ(answer_of(run), error_of("Validation failed: Unknown service: 'bogus'. Valid services: zelv-pelvan, zelv-orv, "
                                     "zelv-pacs, zelv-auth, zelv-tarvik, zelv-jomble, zelv-comm, zelv-realtime, "
                                     "zelv-bridge, zelv-vendral, zelv-counter, zelv-integration"));

  set_mode(config::DeploymentMode::Docker);
  run = run_command("update_native_service", by_name(kPacs));
  const std::string text = "Validation failed: update_native_service is only available in native deployment mode";
  EXPECT_EQ(answer_of(run), error_of(text));
  ASSERT_EQ(progress_events(run).size(), 1u);
  EXPECT_EQ(progress_events(run)[0]["phase"], "error");
  EXPECT_EQ(progress_events(run)[0]["message"], text);
  EXPECT_EQ(progress_events(run)[0]["percent"], 100.0);
}

using StagedUpdateCommands = JarJvm;

TEST_F(StagedUpdateCommands, RefusedNamesAndModesSendOneEvent) {
  // Requests made during set-up must not count, because the loop is followed by a check that the
  // refused names caused no request at all.
  cloud_->clear_requests();
  // The first name is not in the list of JAR services; the second is a listed one in capitals,
  // which shows that names are matched by exact case.
  for (const std::string name : {"zelv-ostrel", "ZELV-PACS"}) {
    const auto run = run_command("download_service_update", by_name(name));
    const std::string text = fmt::format(
        "Validation failed: Staged updates are only supported for JAR services (not '{}'). Valid: zelv-pelvan, "
        "zelv-orv, zelv-pacs, zelv-auth, zelv-tarvik, zelv-jomble, zelv-comm, zelv-realtime, zelv-bridge, "
        "zelv-vendral, zelv-counter, zelv-integration",
        name);
    EXPECT_EQ(answer_of(run), error_of(text));
    EXPECT_EQ(phases_of(run), std::vector<std::string>{"error 100"});
  }
  EXPECT_TRUE(cloud_->requests().empty());

  // The manifest from set-up has no pending build, and the loop above added none, so the apply has
  // nothing to work on.
  auto run = run_command("apply_service_update", by_name(kPacs));
  EXPECT_EQ(answer_of(run),
            error_of("Validation failed: No downloaded update to apply for zelv-pacs. Download it first."));
  EXPECT_EQ(phases_of(run), std::vector<std::string>{"error 100"});

  // The download works in docker mode too; the apply does not.
  set_mode(config::DeploymentMode::Docker);
  run = run_command("download_service_update", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json;
  EXPECT_TRUE(manifest().pending);
  run = run_command("apply_service_update", by_name(kPacs));
  EXPECT_EQ(answer_of(run),
            error_of("Validation failed: Staged updates are only available in native deployment mode"));
  EXPECT_EQ(phases_of(run), std::vector<std::string>{"error 100"});
  // The refused apply must leave the staged build in place, so that it can still be used once the
  // mode is native again.
  EXPECT_TRUE(manifest().pending);
}

TEST_F(StagedUpdateCommands, DownloadWhileRunningThenApplyRunningAndStopped) {
  start();
  const auto pid = running_pid();
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  auto run = run_command("download_service_update", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json;
  const auto staged = ordered_json::parse(run.answer.json);
  EXPECT_TRUE(fs::path(staged["staged_path"].get<std::string>()).filename().string().starts_with("zelv-pacs_"));
  const auto events = progress_events(run);
  EXPECT_EQ(events.front()["phase"], "downloading");
  EXPECT_EQ(events.front()["downloaded"], 0);
  EXPECT_EQ(events.back()["phase"], "staged");
  EXPECT_EQ(events.back()["message"],
            fmt::format("Downloaded build n3w0001 ({:.1f} MB) — ready to apply", staged["size_mb"].get<double>()));
  EXPECT_EQ(running_pid(), pid) << "the service keeps running during the download";
  // The staged build is read back as the same object that the download answered with, down to the
  // order of its keys.
  EXPECT_EQ(command_answer("get_staged_update", by_name(kPacs)), "ok " + staged.dump());

  run = run_command("apply_service_update", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json << daemon.log();
  EXPECT_EQ(phases_of(run), (std::vector<std::string>{"done 100"}));
  EXPECT_TRUE(daemons(daemon)) << daemon.log();
  const std::string file = fs::path(staged["staged_path"].get<std::string>()).filename().string();
  EXPECT_EQ(ordered_json::parse(run.answer.json)["local_path"], (jars() / file).string());
  EXPECT_EQ(ordered_json::parse(run.answer.json)["message"], "Applied");
  EXPECT_EQ(running_jar(), file);
  // The apply has turned the pending entry into the active one, so nothing is staged any more.
  EXPECT_EQ(command_answer("get_staged_update", by_name(kPacs)), "ok null");
  EXPECT_EQ(manifest().history.front().file, "zelv-pacs_old.jar");

  // A service stopped by hand stays stopped: the build waits, and the operator's start is
  // what promotes it.
  EXPECT_EQ(command_answer("stop_service", ordered_json{{"name", kPacs}}.dump()), "ok null");
  ASSERT_TRUE(run_command("download_service_update", by_name(kPacs)).answer.ok);
  run = run_command("apply_service_update", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json << daemon.log();
  EXPECT_NE(ordered_json::parse(run.answer.json)["message"].get<std::string>().find("not started (stopped by hand)"),
            std::string::npos)
      << run.answer.json;
  EXPECT_FALSE(running_pid());
  EXPECT_TRUE(manifest().pending);
  EXPECT_EQ(manifest().active->file, file);
  EXPECT_EQ(command_answer("start_service", ordered_json{{"name", kPacs}}.dump()), "ok null");
  EXPECT_TRUE(answers());
  EXPECT_TRUE(daemons(daemon)) << daemon.log();
  // The second download's file name was not kept, so the running JAR is compared with the
  // manifest's active entry. The build that ran before, held in file, must have moved to the front
  // of the history.
  EXPECT_EQ(running_jar(), manifest().active->file);
  EXPECT_EQ(manifest().history.front().file, file);
}

TEST_F(StagedUpdateCommands, AMissingStagedFileStopsNothingAndDiscardClears) {
  start();
  const auto pid = running_pid();
  auto run = run_command("download_service_update", by_name(kPacs));
  ASSERT_TRUE(run.answer.ok) << run.answer.json;
  const fs::path staged = ordered_json::parse(run.answer.json)["staged_path"].get<std::string>();
  // Only the JAR is removed. The manifest still names the build as pending, so the apply finds an
  // entry whose file is gone.
  fs::remove(staged);

  run = run_command("apply_service_update", by_name(kPacs));
  EXPECT_EQ(answer_of(run), error_of("Validation failed: The downloaded build n3w0001 of zelv-pacs is missing; "
                                     "download it again."));
  EXPECT_EQ(phases_of(run), std::vector<std::string>{"error 100"});
  // The same PID shows that the file is looked for before the service is stopped. In the other
  // order a missing build would leave the service down.
  EXPECT_EQ(running_pid(), pid);
  EXPECT_EQ(running_jar(), "zelv-pacs_old.jar");

  EXPECT_EQ(command_answer("discard_service_update", by_name(kPacs)), "ok null");
  EXPECT_FALSE(manifest().pending);
  // Discarding must work without the JAR and also remove the metadata file beside it, or that
  // would be left behind with nothing to describe.
  EXPECT_FALSE(fs::exists(staged.string() + ".meta.json"));
  EXPECT_EQ(command_answer("get_staged_update", by_name(kPacs)), "ok null");
  EXPECT_EQ(running_pid(), pid);
}

using JarRollbackCommands = JarJvm;

TEST_F(JarRollbackCommands, RollbacksToggleAndNamedOnesMoveTheRunningService) {
  for (const char* file : {"zelv-pacs_a.jar", "zelv-pacs_b.jar", "zelv-pacs_z.jar"}) copy_build(file);
  auto m = services::JarManifest::empty(std::string(kPacs));
  m.active = test::jar_entry("zelv-pacs_b.jar", "bbbbbbb");
  // The newest entry stands first. From active b with history a, z, a plain rollback makes a
  // active and puts b at the front.
  m.history = {test::jar_entry("zelv-pacs_a.jar", "aaaaaaa"), test::jar_entry("zelv-pacs_z.jar", "zzzzzzz")};
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  start();
  ASSERT_EQ(running_jar(), "zelv-pacs_b.jar");
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());

  // A build staged meanwhile would be promoted by the restart: the rollback drops it.
  copy_build("zelv-pacs_p.jar");
  m = manifest();
  m.set_pending(test::jar_entry("zelv-pacs_p.jar", "ppppppp"));
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));

  EXPECT_EQ(command_answer("rollback_native_service", by_name(kPacs)), R"(ok {"ok":true})");
  EXPECT_EQ(running_jar(), "zelv-pacs_a.jar");
  EXPECT_TRUE(daemons(daemon)) << daemon.log();
  EXPECT_FALSE(manifest().pending);
  // The second rollback takes the front entry again, which is now b, so two in a row end where
  // they began. Older entries such as z are reached by name only.
  EXPECT_EQ(command_answer("rollback_native_service", by_name(kPacs)), R"(ok {"ok":true})");
  EXPECT_EQ(running_jar(), "zelv-pacs_b.jar");

  const auto to = [](const std::string& file) {
    return command_answer("rollback_native_service_to", ordered_json{{"serviceName", kPacs}, {"file", file}}.dump());
  };
  // Exact names of the history only: not another case, not the active file. Whole sentences.
  EXPECT_EQ(to("ZELV-PACS_Z.JAR"), error_of("No history entry 'ZELV-PACS_Z.JAR' for zelv-pacs."));
  EXPECT_EQ(to("zelv-pacs_b.jar"), error_of("No history entry 'zelv-pacs_b.jar' for zelv-pacs."));
  EXPECT_EQ(to("zelv-pacs_z.jar"), "ok null");
  EXPECT_EQ(running_jar(), "zelv-pacs_z.jar");
  EXPECT_TRUE(daemons(daemon)) << daemon.log();
  std::vector<std::string> history;
  for (const auto& e : manifest().history) history.push_back(e.file);
  // Moving to z took it out of the history and put b, active until then, in front of a. No build
  // is listed twice.
  EXPECT_EQ(history, (std::vector<std::string>{"zelv-pacs_b.jar", "zelv-pacs_a.jar"}));
  EXPECT_TRUE(answers());

  // A stopped service stays stopped; its next start runs what was rolled back to.
  EXPECT_EQ(command_answer("stop_service", ordered_json{{"name", kPacs}}.dump()), "ok null");
  // The front of the history is b at this point, so the manifest must change to b although no JVM
  // is started.
  EXPECT_EQ(command_answer("rollback_native_service", by_name(kPacs)), R"(ok {"ok":true})");
  EXPECT_FALSE(running_pid());
  EXPECT_EQ(manifest().active->file, "zelv-pacs_b.jar");

  // An empty history with an active build leaves the rollback without a target, which must be an
  // error and not a restart of the same build.
  m = services::JarManifest::empty(std::string(kPacs));
  m.active = test::jar_entry("zelv-pacs_b.jar", "bbbbbbb");
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  EXPECT_EQ(command_answer("rollback_native_service", by_name(kPacs)),
            error_of("No previous JAR recorded for zelv-pacs. Cannot rollback."));
  set_mode(config::DeploymentMode::Docker);
  const std::string before = test::read_text(services::jar_manifest_path(jars(), kPacs));
  EXPECT_EQ(command_answer("rollback_native_service", by_name(kPacs)),
            error_of("Validation failed: rollback_native_service is only available in native deployment mode"));
  EXPECT_EQ(to("zelv-pacs_a.jar"),
            error_of("Validation failed: rollback_native_service_to is only available in native deployment mode"));
  EXPECT_EQ(test::read_text(services::jar_manifest_path(jars(), kPacs)), before);
}

TEST_F(JarRollbackCommands, ForceFreeKillsAStrayHolderAndRestarts) {
  start();
  const auto pid = running_pid();
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const fs::path jar = jars() / "zelv-pacs_old.jar";
  // A second JVM with the service's JAR on its class path keeps the file open without being the
  // service: the PID file does not name it.
  test::RunningProcess stray(test::installed_java(), {"-cp", jar.string(), "Health", "0"});
  ASSERT_GT(stray.pid(), 0) << stray.error();
  std::string holders;
  // The stray JVM opens the JAR some time after its process exists, so the list is asked for until
  // its PID appears. The lambda leaves the last answer in holders, which is then compared whole.
  ASSERT_TRUE(test::wait_until(
      [&] {
        holders = command_answer("list_locking_processes", by_name(kPacs));
        return holders.find(std::to_string(stray.pid())) != std::string::npos;
      },
      std::chrono::seconds(30)));
  // Both holders, in the order of their process ids (which wrap around on a busy machine).
  const auto holder = [](auto p) { return ordered_json{{"pid", p}, {"name", "java"}}; };
  // Both ids get one type because std::min and std::max need two arguments of the same type.
  const std::int64_t service_pid = *pid, stray_pid = stray.pid();
  const std::int64_t first = std::min(service_pid, stray_pid), second = std::max(service_pid, stray_pid);
  EXPECT_EQ(holders, "ok " + ordered_json::array({holder(first), holder(second)}).dump());

  EXPECT_EQ(command_answer("force_free_and_restart", by_name(kPacs)), "ok null");
  EXPECT_FALSE(os::pid_alive(static_cast<os::Pid>(stray.pid())));
  EXPECT_FALSE(os::pid_alive(*pid));
  ASSERT_TRUE(answers());
  // This alone would also hold with nothing running; the health answer before it and the parent
  // check after it rule that out.
  EXPECT_NE(running_pid(), pid);
  EXPECT_TRUE(daemons(daemon)) << daemon.log();

  // Names and modes it refuses.
  EXPECT_EQ(command_answer("force_free_and_restart", by_name("zelv-ostrel")),
            error_of("Validation failed: Unknown service: 'zelv-ostrel'. Valid services: zelv-pelvan, zelv-orv, "
                     "zelv-pacs, zelv-auth, zelv-tarvik, zelv-jomble, zelv-comm, zelv-realtime, zelv-bridge, "
                     "zelv-vendral, zelv-counter, zelv-integration"));
  set_mode(config::DeploymentMode::Docker);
  EXPECT_EQ(command_answer("force_free_and_restart", by_name(kPacs)),
            error_of("Validation failed: force_free_and_restart is only available in native deployment mode"));
}

TEST_F(JarRollbackCommands, ForceFreeWithoutActiveJarOrWithAnUnkillableHolder) {
  // Replaces the manifest from set-up with one that has no active build, so there is nothing that
  // a restart could launch.
  ASSERT_TRUE(services::save_jar_manifest(jars(), services::JarManifest::empty(std::string(kPacs))));
  const auto none = updates::force_free_and_restart(kPacs);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("No active JAR recorded for zelv-pacs. Pull the JAR first."), std::string::npos)
      << none.error();
  EXPECT_FALSE(running_pid());

  auto m = services::JarManifest::empty(std::string(kPacs));
  m.active = test::jar_entry("zelv-pacs_old.jar", "0ld0000");
  ASSERT_TRUE(services::save_jar_manifest(jars(), m));
  // This process holds the JAR; the forced restart runs in a child, whose kills spare
  // their parents: the holder stays, and after the time-out nothing is started.
  const fs::path jar = jars() / "zelv-pacs_old.jar";
  // O_CLOEXEC keeps the descriptor out of programs that the child may execute, so they do not
  // become holders of the JAR themselves.
  const int held = ::open(jar.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // After the fork the child has its own memory, so its result comes back to the test through this
  // pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit, so it neither returns into the test runner nor runs the fixture's
  // clean-up a second time. The time-out of 1 second keeps the wait for the lasting holder short.
  if (child == 0) {
    ::close(out[0]);
    auto done = updates::force_free_and_restart(kPacs, 1);
    const std::string text = done ? "ok" : done.error();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // read gives 0 once every write end is closed, so the parent has to close its own first or it
  // would wait here for ever. A message longer than 512 bytes arrives in several pieces, which are
  // joined.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The child is reaped before the JAR is closed, so the file stays held for the whole of its
  // wait. The outcome is judged by the text and not by the exit status.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(held);
  // getpid() here is the parent's, the process that holds the JAR. The child inherited the
  // descriptor too, but the expected list names the parent alone.
  EXPECT_EQ(text, fmt::format("{} is still locked after 1s (held by PID(s) [{}])", jar.string(), ::getpid()));
  EXPECT_FALSE(running_pid());
  // The run above passes its own time-out, so the default is checked separately.
  EXPECT_EQ(updates::kForceFreeTimeoutSecs, 30u);
}

}  // namespace
}  // namespace zentrix
