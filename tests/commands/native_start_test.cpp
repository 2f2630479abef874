// The native service start step with real JVMs (the health JAR) on the services' own
// ports, in a network namespace of the test's own, and the hospital record in the cloud
// fake. The step's waits are shortened; readiness comes from the JVM's management port.

#include "commands/native_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/process.h"
#include "process/pid_file.h"
#include "services/jar_manifest.h"
#include "services/native_process.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/private_netns.h"
#include "support/process_fixtures.h"
#include "support/test_env.h"
#include "webserver/nginx.h"

namespace zentrix::commands {
namespace {

namespace fs = std::filesystem;
using services::NativeServiceAction;
using test::write_text;
using namespace std::chrono_literals;

// Service and port pairs for the health JAR, written to general.env in every case. The ports are
// fixed, which is why the tests need a network namespace of their own; the removal check relies on
// zelv-pacs having 8083.
constexpr const char* kPorts = "HEALTH_PORTS=zelv-auth:8080,zelv-pacs:8083,zelv-orv:8082\n";

// Marks the point in the action list where the wait for auth ends: the other JAR services come
// after it. It is expected for an auth that was already running, too.
const NativeServiceAction kAuthReady{"zelv-auth", "ready", true, "Auth is ready — starting remaining services"};
NativeServiceAction started_action(const char* s) { return {s, "started", true, "Started"}; }
NativeServiceAction running_action(const char* s) { return {s, "already-running", true, "Already running"}; }

// The service is the name up to the first underscore, or the whole stem as in zelv-orv.jar, and
// the file must end in .jar. The expected order differs from both the input and the alphabet, so
// neither can pass for catalogue order. The two auth builds give one entry, and "_.jar" has an
// empty service name that matches nothing.
TEST(InstalledJarServices, FileNamesMapToTheirServiceOnceInCatalogueOrder) {
  EXPECT_EQ(installed_jar_services({"zelv-pacs_20260101-000000-abc1234.jar", "zelv-auth_20260101-000000-1.jar",
                                    "zelv-auth_20260102-000000-2.jar", "zelv-orv.jar", "zelv-ostrel.jar",
                                    "zelv-ostrel_1.jar", "brindle_1.jar", "notes_1.jar", "zelv-auth.manifest.json",
                                    "zelv-pacs_1.jar.meta.json", "zelv-pacs_1.jar.bak", "_.jar"}),
            (std::vector<std::string>{"zelv-orv", "zelv-pacs", "zelv-auth"}));
  EXPECT_TRUE(installed_jar_services({}).empty());
}

TEST(NativeProgress, EventsOnlyWithASinkAndApplyPhases) {
  // An empty sink is a valid argument: both calls must return without invoking it, as calling an
  // empty std::function throws.
  emit_native_service_progress({}, started_action("zelv-auth"));
  report_apply_phase({}, "zelv-auth", "stopping");
  std::vector<updates::JarUpdateProgress> sent;
  const updates::ProgressEventSink sink = [&](const updates::JarUpdateProgress& p) { sent.push_back(p); };
  // Four phases go in and two events come out: downloading and done pass silently. Stopping and
  // starting have fixed percentages, 25 and 80, as there are no bytes to measure.
  for (const char* phase : {"stopping", "downloading", "starting", "done"}) report_apply_phase(sink, "zelv-pacs", phase);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (updates::JarUpdateProgress{"zelv-pacs", "stopping", "Stopping service…", 0, 0, 25.0, 1, 1}));
  EXPECT_EQ(sent[1], (updates::JarUpdateProgress{"zelv-pacs", "starting", "Starting service…", 0, 0, 80.0, 1, 1}));
  // The comparison is on the dumped text, so the order of the keys is part of what is checked;
  // ordered_json keeps it.
  EXPECT_EQ(nlohmann::ordered_json(services::native_service_action_to_json(started_action("zelv-auth"))).dump(),
            R"({"service":"zelv-auth","action":"started","success":true,"message":"Started"})");

  firestore::FirestoreDocument doc;
  // Firestore sends an integer as a JSON string, here "40". The helper must go by the type key
  // stringValue, not by the JSON type, or beds would come back as text.
  doc.fields = nlohmann::json::parse(
      R"({"name":{"stringValue":"City"},"beds":{"integerValue":"40"},"open":{"booleanValue":true}})");
  EXPECT_EQ(doc_string_field(doc, "name"), "City");
  EXPECT_EQ(doc_string_field(doc, "beds"), "");
  EXPECT_EQ(doc_string_field(doc, "open"), "");
  EXPECT_EQ(doc_string_field(doc, "missing"), "");
}

// One row of the table that run() carries out. The defaults describe a machine with auth and pacs
// installed, a runtime present and services that report ready, so a case names only what differs.
// Designated initializers must follow the order of the fields here.
struct StartCase {
  const char* what;
  // Modules of the hospital record ("" for an empty map); none: no hospital code.
  std::optional<std::vector<const char*>> modules = std::nullopt;
  // The record is still stored; only reading it fails.
  bool cloud_fault = false;
  // A name with an underscore also gets a manifest with that file pending. A name without one is
  // left as a stray file.
  std::vector<const char*> jars = {"zelv-auth_20260101-000000-aaaaaaa.jar", "zelv-pacs_20260101-000000-bbbbbbb.jar"};
  // Started before the step and required to have come up, unlike the launched ones, which may
  // still be on their way or about to die.
  std::vector<const char*> running_before = {};
  std::vector<const char*> launched_before = {};  // started, not waited for
  // Null leaves the variable alone, so the step uses the wait it has without it.
  const char* start_wait = nullptr;              // ZENTRIX_START_WAIT_SECS for the case
  const char* start_settle = nullptr;            // ZENTRIX_START_SETTLE_SECS for the case
  std::string readiness = "HEALTH_READINESS=UP\n";
  bool never_ready = false;  // the 90 s wait shortened
  bool no_runtime = false;   // every start fails
  // A list means the step must succeed with exactly these actions, a string that it must fail with
  // exactly this text. Looked at only if error_parts and action_starts are both empty.
  std::variant<std::vector<NativeServiceAction>, std::string> expected = std::string();
  // Called after the step and before the services are stopped, so it can still look at live
  // processes and PID files.
  std::function<void(const config::ZentrixConfig&)> check = nullptr;
  // Parts of the step's error, in order, in place of `expected` (the texts carry PIDs).
  std::vector<std::string> error_parts = {};
  // Each action's service, action word and the start of its message, in place of `expected`.
  std::vector<std::array<std::string, 3>> action_starts = {};
  const char* warn = nullptr;  // a warn line the step logs once
};

// All cases of a test share one cloud fake, while run() gives each its own base directory. The
// fake is an optional because it must not be constructed with the fixture, which happens before
// SetUp has dealt with the namespace.
class NativeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before anything that listens: the services' ports are fixed and would clash with
    // whatever else on the machine uses them.
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    ZENTRIX_REQUIRE_JAVA();
    cloud_.emplace();  // its server thread starts inside the namespace
    endpoints_ = cloud_->endpoints();
  }

  // Carries one case from an empty base directory to stopped services. The order is: cloud record,
  // configuration, runtime and JARs, env file, services running beforehand, then the step itself,
  // its result, the case's own check and the clean-up.
  void run(const StartCase& c) {
    SCOPED_TRACE(c.what);
    test::TempBaseDir base;
    ::chmod(base.path().c_str(), 0755);  // nginx's workers read the web root
    // The fake outlives the case, so a fault injected by an earlier one would still break this
    // one's read of the record.
    cloud_->clear_faults();
    if (c.modules) {
      ASSERT_TRUE(cloud_->install_key("H1"));
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      for (const char* m : *c.modules) fields[m] = {{"booleanValue", true}};
      cloud_->put_document("hospital/H1", {{"modules", {{"mapValue", {{"fields", fields}}}}}});
    }
    if (c.cloud_fault) {
      // Set after the document is stored, so the case is a record that exists but can't be read,
      // not one that is missing.
      test::CloudFault fault = test::CloudFault::fail("GET", "hospital/H1", 500);
      fault.times = -1;
      cloud_->inject(fault);
    }
    // Saved before load_config below, as cfg is the copy handed to the service calls and used to
    // find the directories.
    ASSERT_TRUE(config::update_config([](config::ZentrixConfig& cfg) -> Status {
      cfg.deployment_mode = config::DeploymentMode::Native;
      cfg.performance.enabled = false;
      return {};
    }));
    const auto cfg = config::load_config().value();
    const fs::path jars = config::resolve_jars_dir(cfg);
    // Every manifest entry below asks for Java 25. Leaving out this link is therefore enough to
    // make each JAR service's start fail.
    if (!c.no_runtime) test::link_java_runtime(config::resolve_jres_dir(cfg), "25");
    for (const char* file : c.jars) {
      ASSERT_FALSE(test::build_health_jar(jars, file).empty());
      const std::string name = file;
      if (name.find('_') == std::string::npos) continue;
      const std::string service = name.substr(0, name.find('_'));
      // Loaded, not created empty, so two builds of one service share a manifest. Each set_pending
      // takes the place of the one before: of the aaaaaaa and ccccccc builds of auth, the one
      // listed last, ccccccc, stays pending.
      auto manifest = services::load_jar_manifest(jars, service);
      manifest.set_pending(services::JarEntry{.file = name, .short_sha = "", .built_at = "", .java_version = "25",
                                              .size_mb = 0, .downloaded_at = ""});
      ASSERT_TRUE(services::save_jar_manifest(jars, manifest));
      // A side file for the removal case, which must find it deleted along with the JAR and the
      // manifest.
      write_text(jars / (name + ".meta.json"), "{}");
    }
    // Has to be written before the first service starts, as it sets the ports the JVMs listen on
    // and how they answer.
    write_text(config::env_dir() / "general.env", std::string(kPorts) + c.readiness);
    // Written in every case, yet zelv-ostrel is among the expected actions only where the step has
    // no usable module list to go by.
    write_text(config::nginx_html_dir() / "index.html", "app");
    for (const char* s : c.running_before) {
      const auto started = services::start_native_service(cfg, s);
      ASSERT_TRUE(started) << started.error().to_string();
    }
    for (const char* s : c.launched_before) ASSERT_TRUE(services::launch_native_service(cfg, s));
    // Set only after the services above were started, so a short wait meant for the step can't
    // fail the preparation. The optional keeps the override alive until run() returns.
    std::optional<test::ScopedEnv> start_wait;
    if (c.start_wait) start_wait.emplace(std::string(services::kStartWaitEnv), c.start_wait);
    std::optional<test::ScopedEnv> start_settle;
    if (c.start_settle) start_settle.emplace(std::string(services::kStartSettleEnv), c.start_settle);

    test::LogCapture log("commands");
    std::vector<NativeServiceAction> events;
    NativeStartOptions options;
    options.events = [&](const NativeServiceAction& a) { events.push_back(a); };
    // The first value is the wait for auth to become ready. 120 s leaves room for a slow machine,
    // since a ready auth ends the wait early; 1 s keeps the case where it never does short.
    options.waits = {c.never_ready ? 1s : 120s, 50ms, 0ms};
    const auto result = setup_start_native_services(options);

    if (!c.error_parts.empty()) {
      ASSERT_FALSE(result);
      // Each search begins where the part before was found, which enforces the order. The repeated
      // "; it still runs as PID " is matched a second time only because the zelv-pacs part between
      // them moves the position on. Once a part is missing, the position is npos and the later
      // ones are reported as well.
      std::size_t at = 0;
      for (const auto& part : c.error_parts) {
        at = result.error().find(part, at);
        EXPECT_NE(at, std::string::npos) << "no \"" << part << "\" in: " << result.error();
      }
    } else if (!c.action_starts.empty()) {
      ASSERT_TRUE(result) << result.error();
      // Stops here on a different length, because the loop indexes both lists with the same i.
      ASSERT_EQ(result->size(), c.action_starts.size());
      for (std::size_t i = 0; i < result->size(); ++i) {
        EXPECT_EQ((*result)[i].service, c.action_starts[i][0]);
        EXPECT_EQ((*result)[i].action, c.action_starts[i][1]);
        EXPECT_TRUE((*result)[i].message.starts_with(c.action_starts[i][2])) << (*result)[i].message;
      }
      EXPECT_EQ(events, *result);
    } else if (const auto* want = std::get_if<std::vector<NativeServiceAction>>(&c.expected)) {
      // A failed expectation doesn't return, so the case's check and the stops at the end still
      // take place.
      EXPECT_TRUE(result) << result.error();
      if (result) {
        EXPECT_EQ(*result, *want);
        EXPECT_EQ(events, *result) << "every action is sent as it happens, in order";
      }
    } else {
      EXPECT_FALSE(result);
      if (!result) {
        EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
      }
    }
    if (c.check) c.check(cfg);
    if (c.warn) {
      EXPECT_EQ(log.count_starting(c.warn), 1u) << c.warn;
    }

    // Tries all three whatever the case started, and drops the results, since stopping one that
    // isn't running is no failure here. This must happen before the base directory goes, and it
    // frees the fixed ports for the next case.
    for (const char* s : {"zelv-auth", "zelv-pacs", "zelv-orv"}) (void)services::stop_native_service(cfg, s);
    (void)webserver::stop_nginx();
  }

  std::optional<test::CloudFake> cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
};

// Every row goes through run() in turn. Read the expected lists as sequences: auth is first, the
// ready mark follows, and the remaining JAR services, removals and missing builds come after it.
TEST_F(NativeStart, BringsTheServicesInLineWithTheEnabledModules) {
  // Removal means the JAR, its side file, the manifest and the PID file, while the enabled
  // service's JAR stays. The port is asked for with a wait of 0, so it must already be free when
  // the step returns.
  const auto pacs_gone = [](const config::ZentrixConfig& cfg) {
    const fs::path jars = config::resolve_jars_dir(cfg);
    for (const char* f : {"zelv-pacs_20260101-000000-bbbbbbb.jar", "zelv-pacs_20260101-000000-bbbbbbb.jar.meta.json",
                          "zelv-pacs.manifest.json"}) {
      EXPECT_FALSE(fs::exists(jars / f)) << f;
    }
    EXPECT_FALSE(fs::exists(process::pid_file_path(cfg, "zelv-pacs")));
    EXPECT_TRUE(fs::exists(jars / "zelv-auth_20260101-000000-aaaaaaa.jar"));
    EXPECT_TRUE(services::wait_port_free(8083, 0)) << "the JVM was stopped";
  };
  // The JAR's path is the last argument of the java command line, which tells the two builds
  // apart.
  const auto one_auth_jvm = [](const config::ZentrixConfig& cfg) {
    const auto pid = process::read_pid_file(cfg, "zelv-auth");
    ASSERT_TRUE(pid);
    const auto args = os::process_args(*pid);
    EXPECT_EQ(args.back(), (config::resolve_jars_dir(cfg) / "zelv-auth_20260102-000000-ccccccc.jar").string())
        << "the newest pending build of the two";
  };
  // Compared in full: a heading, then one line for each service in start order, auth before pacs.
  // A failed auth doesn't keep pacs from being tried.
  const std::string failing =
      "Failed to start any services:\nzelv-auth: JRE 25 not found. Run `zelv-zentrix pull-jars` first.\n"
      "zelv-pacs: JRE 25 not found. Run `zelv-zentrix pull-jars` first.";
  std::vector<StartCase> cases;
  // With no module list, all that is installed counts as wanted. zelv-ostrel comes before the
  // ready mark, so it isn't held back by the wait for auth, whereas zelv-pacs is.
  cases.push_back({.what = "no hospital code: everything starts, nothing is removed",
                   .expected = std::vector{started_action("zelv-auth"), started_action("zelv-ostrel"), kAuthReady,
                                           started_action("zelv-pacs")}});
  // The stored record names auth alone. If a failed read were taken for an answer, zelv-pacs would
  // be removed; instead it is started.
  cases.push_back({.what = "cloud fault: the same",
                   .modules = std::vector<const char*>{"auth"},
                   .cloud_fault = true,
                   .expected = std::vector{started_action("zelv-auth"), started_action("zelv-ostrel"), kAuthReady,
                                           started_action("zelv-pacs")},
                   .warn = "Setup (native): module fetch failed, not removing anything: "});
  // An empty map is a successful read, unlike the fault above, but it must not be taken as an
  // order to delete every service. The step warns and starts what is installed.
  cases.push_back({.what = "a record enabling nothing removes nothing",
                   .modules = std::vector<const char*>{},
                   .expected = std::vector{started_action("zelv-auth"), started_action("zelv-ostrel"), kAuthReady,
                                           started_action("zelv-pacs")},
                   .check = [](const config::ZentrixConfig& cfg) {
                     EXPECT_TRUE(fs::exists(config::resolve_jars_dir(cfg) / "zelv-pacs.manifest.json"));
                   },
                   .warn = "Setup (native): the hospital record enables no module, not removing anything"});
  // zelv-pacs is running when the step begins, so it has to be stopped before its files are
  // deleted. The removal is reported after auth is ready.
  cases.push_back({.what = "a service no longer enabled is stopped and removed",
                   .modules = std::vector<const char*>{"auth"},
                   .running_before = {"zelv-pacs"},
                   .expected = std::vector{started_action("zelv-auth"), kAuthReady,
                                           NativeServiceAction{"zelv-pacs", "removed", true,
                                                               "Stopped and removed (no longer enabled)"}},
                   .check = pacs_gone});
  // For 1.5 s the JVM is up but not ready, so the step has to ask again after a first refusal.
  // This readiness line replaces the default UP line.
  cases.push_back({.what = "auth ready only after a delay",
                   .modules = std::vector<const char*>{"auth", "pacs"},
                   .readiness = "HEALTH_READINESS_DELAY_MS=1500\n",
                   .expected = std::vector{started_action("zelv-auth"), kAuthReady, started_action("zelv-pacs")}});
  // A start is one once the service answers its health: a service that never does has
  // failed to start, however long its process runs.
  cases.push_back({.what = "no service ever ready",
                   .modules = std::vector<const char*>{"auth", "pacs"},
                   .start_wait = "2",
                   .readiness = "HEALTH_READINESS=DOWN\n",
                   .never_ready = true,
                   // What was last seen ("says it is not up", or "nothing answers" for a JVM
                   // still on its way up on a busy machine) is the service's.
                   .error_parts = {"Failed to start any services:\n",
                                   "zelv-auth: zelv-auth did not answer its health within 2s of its start (",
                                   "; it still runs as PID ",
                                   "\nzelv-pacs: zelv-pacs did not answer its health within 2s of its start (",
                                   "; it still runs as PID "}});
  // A JVM alive when the step looks is judged as a start: one that dies is no running service.
  cases.push_back({.what = "a service found running that dies during its start",
                   .modules = std::vector<const char*>{"auth", "pacs"},
                   .launched_before = {"zelv-pacs"},
                   .readiness = "HEALTH_SILENT=zelv-pacs\nHEALTH_EXIT_AFTER=zelv-pacs:2000\n",
                   .action_starts = {{"zelv-auth", "started", "Started"},
                                     {"zelv-auth", "ready", "Auth is ready"},
                                     {"zelv-pacs", "failed", "zelv-pacs exited during its start; its log ("}}});
  // HEALTH_SILENT keeps zelv-pacs from answering, so its exit after 2000 ms falls before any first
  // answer. The outcome equals that of the case above, where the JVM was found running.
  cases.push_back({.what = "a service started here that dies during its start",
                   .modules = std::vector<const char*>{"auth", "pacs"},
                   .readiness = "HEALTH_EXIT_AFTER=zelv-pacs:2000\nHEALTH_SILENT=zelv-pacs\n",
                   .action_starts = {{"zelv-auth", "started", "Started"},
                                     {"zelv-auth", "ready", "Auth is ready"},
                                     {"zelv-pacs", "failed", "zelv-pacs exited during its start; its log ("}}});
  // A start counts once the service stays up after its first answer: one that answers and
  // then dies has failed to start, found running or started here.
  cases.push_back({.what = "a service started here that answers its health, then dies",
                   .modules = std::vector<const char*>{"auth", "pacs"},
                   .start_settle = "4",
                   .readiness = "HEALTH_EXIT_AFTER_ANSWER=zelv-pacs:1000\n",
                   .action_starts = {{"zelv-auth", "started", "Started"},
                                     {"zelv-auth", "ready", "Auth is ready"},
                                     {"zelv-pacs", "failed", "zelv-pacs answered its health, then exited "}}});
  // It exits 2 s after its first answer, inside the 5 s it must stay up. As zelv-pacs is the only
  // service here, its failure is the whole step's error; in the case above auth had started, so
  // the failure was one action in a successful result.
  cases.push_back({.what = "a service found running that answers its health, then dies",
                   .modules = std::vector<const char*>{"pacs"},
                   .jars = {"zelv-pacs_20260101-000000-bbbbbbb.jar"},
                   .launched_before = {"zelv-pacs"},
                   .start_settle = "5",
                   .readiness = "HEALTH_EXIT_AFTER_ANSWER=zelv-pacs:2000\n",
                   .error_parts = {"Failed to start any services:\nzelv-pacs: zelv-pacs answered its health, then "
                                   "exited ",
                                   "s later, within the 5s it had to stay up; its log ("}});
  // Both builds lead to a single start. zelv-ostrel.jar has no underscore, so it gets no manifest,
  // and its name stands for no JAR service.
  cases.push_back({.what = "two builds of auth are one service; stray files are passed",
                   .modules = std::vector<const char*>{"auth"},
                   .jars = {"zelv-auth_20260101-000000-aaaaaaa.jar", "zelv-auth_20260102-000000-ccccccc.jar",
                            "zelv-ostrel.jar"},
                   .expected = std::vector{started_action("zelv-auth"), kAuthReady},
                   .check = one_auth_jvm});
  // With no service started, the result is an error text and not a list of failed actions.
  cases.push_back({.what = "every start fails",
                   .modules = std::vector<const char*>{"auth", "pacs"},
                   .no_runtime = true,
                   .expected = failing});
  // The action has success false, yet the step as a whole succeeds because auth started.
  cases.push_back({.what = "enabled viewer without a build",
                   .modules = std::vector<const char*>{"auth", "brindle"},
                   .jars = {"zelv-auth_20260101-000000-aaaaaaa.jar"},
                   .expected = std::vector{started_action("zelv-auth"), kAuthReady,
                                           NativeServiceAction{"brindle", "not-installed", false,
                                                               "Enabled but no JAR — run the Pull JARs step"}}});
  // Nothing is started again. The ready mark still stands between the two, as auth's readiness is
  // checked whether or not the step launched it.
  cases.push_back({.what = "everything already running",
                   .modules = std::vector<const char*>{"auth", "pacs"},
                   .running_before = {"zelv-auth", "zelv-pacs"},
                   .expected = std::vector{running_action("zelv-auth"), kAuthReady, running_action("zelv-pacs")}});
  // One after the other, since the cases use the same ports; the trace set in run() names the case
  // in a failure.
  for (const auto& c : cases) run(c);
}

// Uses its own base directory and never stores a hospital key. Both errors come before any service
// is started.
TEST_F(NativeStart, WithoutSelectionOrJarsTheStepSaysWhatToRunFirst) {
  test::TempBaseDir base;
  const auto cfg = config::load_config().value();
  const fs::path jars = config::resolve_jars_dir(cfg);
  EXPECT_EQ(setup_start_native_services().error(),
            "JARs directory does not exist: " + jars.string() + ". Run 'Pull JARs' step first.");
  // Writing the first file also creates the directory, which moves the step on to its second
  // check. Neither name belongs to a JAR service, so the directory counts as holding no JARs
  // although both files end in .jar.
  write_text(jars / "notes_1.jar", "");
  write_text(jars / "zelv-ostrel.jar", "");
  test::LogCapture log("commands");
  EXPECT_EQ(setup_start_native_services().error(),
            "No JAR files found in " + jars.string() + ". Run 'Pull JARs' step first.");
  // The unknown name is logged once, so someone who misnamed a build can see why it was passed
  // over.
  EXPECT_EQ(log.count_starting("Setup (native): notes_1.jar names no JAR service"), 1u);
}

}  // namespace
}  // namespace zentrix::commands
