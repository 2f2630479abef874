// The API's route handlers in the real daemon over loopback HTTP: queries and bodies
// that cannot be read, the log viewer, the remote shell and the memory plan, with no
// peer beyond the machine itself.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "config/store.h"
#include "gui_commands/jar_fixture.h"
#include "support/api_daemon.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using test::json_of;

// One daemon for the reading cases: none of them changes anything.
class ApiReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new test::TempBaseDir();
    // No engine: the docker operations fail on their own after the query was read.
    daemon_ = new test::ApiDaemon({{"DOCKER_HOST", "unix://" + (base_->path() / "no-docker.sock").string()}});
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete base_;
  }

  static inline test::TempBaseDir* base_ = nullptr;
  static inline test::ApiDaemon* daemon_ = nullptr;
};

TEST_F(ApiReaders, QueriesThatCannotBeReadAre400WithTheReadersText) {
  ASSERT_TRUE(daemon_->listening());
  const std::string prefix = "Failed to deserialize query string: ";
  struct Case {
    const char* target;
    const char* text;  // nullptr: the query was read (the operation answered)
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/api/services/web/logs?tail=abc", "invalid digit found in string"},
           {"/api/services/web/logs?tail=", "cannot parse integer from empty string"},
           {"/api/services/web/logs?tail=1&tail=2", "duplicate field `tail`"},
           {"/api/services/web/logs?tail=18446744073709551616", "number too large to fit in target type"},
           {"/api/services/web/logs?tail=-1", "invalid digit found in string"},
           {"/api/services/web/logs?since=1x", "invalid digit found in string"},
           {"/api/services/web/logs?until=99999999999999999999", "number too large to fit in target type"},
           {"/api/services/web/logs?since=-5&tail=18446744073709551615&other=x", nullptr},
           {"/api/services/web/logs", nullptr},
           {"/api/logs/file", "missing field `path`"},
           {"/api/logs/file?path=x&offset=%31%32z", "invalid digit found in string"},
           {"/api/logs/file?path=x&path=y", "duplicate field `path`"},
       }) {
    auto r = daemon_->get(c.target);
    if (c.text != nullptr) {
      EXPECT_EQ(r.status, 400) << c.target;
      EXPECT_EQ(r.body, prefix + c.text) << c.target;
    } else {
      EXPECT_NE(r.status, 400) << c.target << ": " << r.body;
    }
  }
}

TEST_F(ApiReaders, LogPathsOutsideTheLogFoldersAreRefused) {
  ASSERT_TRUE(daemon_->listening());
  struct Case {
    std::string target;
    int status;  // 403: the path is refused; 500: it does not resolve
    std::string body;
  };
  const std::string config = (base_->path() / "zentrix.toml").string();
  test::write_text(base_->path() / "zentrix.toml", "");
  const Case cases[] = {
      {"/api/logs/files?path=/etc", 403, "Permission denied: Path '/etc' is outside allowed log directories"},
      {"/api/logs/file?path=/etc/passwd", 403, "Permission denied: Access to 'passwd' is not allowed"},
      {"/api/logs/file?path=" + config, 403, "Permission denied: Access to 'zentrix.toml' is not allowed"},
      {"/api/logs/file?path=/var/log/../../etc/hostname.log", 500, ""},
      {"/api/logs/files?path=", 500, ""},
      {"/api/logs/file?path=%2E%2E%2Fzentrix.toml", 500, ""},
  };
  for (const auto& c : cases) {
    auto r = daemon_->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.body.find("[daemon]"), std::string::npos) << c.target;
  }
}

// A service the update routes do not know is not there: 404 with the name escaped,
// before a body is read or anything is tried.
TEST_F(ApiReaders, UpdateRoutesAnswer404ForAnUnknownService) {
  ASSERT_TRUE(daemon_->listening());
  struct Case {
    std::string target;
    std::string body_start;
  };
  const Case cases[] = {
      {"/api/updates/bogus", "Unknown service 'bogus'. Valid services: zelv-pelvan, "},
      {"/api/rollback/bogus", "Unknown service 'bogus'. Valid services: zelv-pelvan, "},
      {"/api/updates/zelv-auth", "Unknown service 'zelv-auth'. Valid services: "},
      {"/api/jars/update/bogus", "Unknown service: 'bogus'. Valid services: "},
      {"/api/jars/rollback/bogus", "Unknown service: 'bogus'. Valid services: "},
      {"/api/jars/apply/bogus", "Unknown service: 'bogus'. Valid services: "},
      {"/api/jars/force-restart/bogus", "Unknown service: 'bogus'. Valid services: "},
      {"/api/jars/force-restart/a%0Ab", "Unknown service: 'a\xEF\xBF\xBD" "b'. Valid services: "},
  };
  for (const auto& c : cases) {
    auto r = daemon_->post(c.target, R"({"tag":"2.0"})");
    EXPECT_EQ(r.status, 404) << c.target << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.target << ": " << r.body;
  }
}

TEST_F(ApiReaders, RemoteShellRunsAllowedCommandsAndKeepsTheirHistory) {
  ASSERT_TRUE(daemon_->listening());
  auto none = daemon_->get("/api/exec/history");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");

  auto empty = daemon_->post("/api/exec", R"({"command":""})");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "Validation failed: Command cannot be empty");
  EXPECT_EQ(daemon_->post("/api/exec", "{}").status, 422);
  EXPECT_EQ(daemon_->post("/api/exec", R"({"command":"uptime"})", "text/plain").status, 415);

  auto ran = daemon_->post("/api/exec", R"({"command":"uptime","other":1})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto result = json_of(ran);
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "stdout", "stderr", "exit_code", "duration_ms"}));
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_NE(result["stdout"].get<std::string>().find("load"), std::string::npos);

  auto failed = daemon_->post("/api/exec", R"({"command":"whoami --bogus"})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(json_of(failed)["exit_code"], 1);
  EXPECT_FALSE(json_of(failed)["stderr"].get<std::string>().empty());

  auto array_form = daemon_->post("/api/exec", R"(["uptime"])");
  EXPECT_EQ(array_form.status, 200) << array_form.body;

  auto history = json_of(daemon_->get("/api/exec/history"));
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history[0]["command"], "uptime");
  EXPECT_EQ(history[1]["command"], "whoami --bogus");
  EXPECT_EQ(history[1]["success"], false);
  EXPECT_GE(history[0]["timestamp"].get<std::string>(), history[1]["timestamp"].get<std::string>());

  auto allowed = json_of(daemon_->get("/api/exec/allowed"));
  ASSERT_TRUE(allowed.is_array());
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "uptime"), allowed.end());
}

// The listing without a path merges the base folder and the compose folder, newest
// first; equal times keep the base folder's files first.
TEST(ApiLogFiles, MergedListingKeepsTheBaseFolderFirstOnEqualTimes) {
  test::TempBaseDir base;
  test::TempDir compose;
  ASSERT_TRUE(config::update_config([&](config::ZentrixConfig& c) -> Status {
    c.docker_compose_path = (compose.path() / "docker-compose.yml").string();
    return {};
  }));
  const auto stamp = [](const fs::path& file, time_t when) {
    test::write_text(file, "line\n");
    utimbuf times{when, when};
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
  };
  stamp(compose.path() / "compose.log", 1'700'000'000);
  stamp(base.path() / "base.log", 1'700'000'000);
  stamp(compose.path() / "newer.log", 1'700'000'100);
  stamp(base.path() / "older.log", 1'600'000'000);
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());

  std::vector<std::string> names;
  auto listed = daemon.get("/api/logs/files");
  ASSERT_EQ(listed.status, 200) << listed.body;
  for (const auto& file : json_of(listed)) {
    const auto name = file["name"].get<std::string>();
    if (name != "daemon.log") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"newer.log", "base.log", "compose.log", "older.log"}));

  // A compose folder that cannot be read leaves the base folder's files alone.
  ASSERT_TRUE(config::update_config([&](config::ZentrixConfig& c) -> Status {
    c.docker_compose_path = (compose.path() / "gone" / "docker-compose.yml").string();
    return {};
  }));
  names.clear();
  auto alone = daemon.get("/api/logs/files");
  ASSERT_EQ(alone.status, 200) << alone.body;
  for (const auto& file : json_of(alone)) names.push_back(file["name"].get<std::string>());
  EXPECT_EQ(std::count(names.begin(), names.end(), "base.log"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "compose.log"), 0);

  auto page = daemon.get("/api/logs/file?path=" + (base.path() / "base.log").string() + "&tail=1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(json_of(page)["content"], "line");
}

TEST(ApiPerformance, TuningSettingsAreCheckedBeforeAnythingIsWritten) {
  test::TempBaseDir base;
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const fs::path file = base.path() / "zentrix.toml";
  const std::string before = test::read_text(file);
  // Flags for one known service that make a body below the body limit but a file above
  // what the configuration reader takes.
  std::string long_flags;
  for (int i = 0; i < 18'000; ++i) {
    long_flags += fmt::format("{}\"-XX:CMSInitiatingOccupancyFraction={:019}.000000m\"", i ? "," : "", i);
  }

  struct Refused {
    const char* what;
    std::string body;
    const char* content_type;
    int status;
    const char* names;  // a text the reply must hold
  };
  for (const Refused& c : std::initializer_list<Refused>{
           {"plain text", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           {"not JSON", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
           {"text for a boolean", R"({"enabled":"yes"})", "application/json", 422, "invalid type"},
           {"key given twice", R"({"enabled":true,"enabled":false})", "application/json", 422, "duplicate field `enabled`"},
           {"flag that runs a command",
            R"({"services":{"zelv-orv":{"extra_flags":["-Xss1m","-XX:OnOutOfMemoryError=kill -9 %p"]}}})",
            "application/json", 422, "-XX:OnOutOfMemoryError=kill -9 %p"},
           {"flag that loads classes first", R"({"services":{"zelv-orv":{"extra_flags":["-Xbootclasspath/a:/tmp/x.jar"]}}})",
            "application/json", 422, "-Xbootclasspath/a:/tmp/x.jar"},
           {"options from a file", R"({"services":{"zelv-orv":{"extra_flags":["@/tmp/opts"]}}})", "application/json",
            422, "@/tmp/opts"},
           {"flag that writes where it names", R"({"services":{"zelv-orv":{"extra_flags":["-XX:HeapDumpPath=/tmp/d"]}}})",
            "application/json", 422, "-XX:HeapDumpPath=/tmp/d"},
           {"a made-up service name", R"({"services":{"zelv-orv":{},"../../x":{}}})", "application/json", 422,
            "unknown service `../../x` in `services`, expected one of `zelv-pacs`, `zelv-orv`"},
           {"a service the plan does not size", R"({"services":{"mysql":{}}})", "application/json", 422,
            "unknown service `mysql`"},
           {"a service name holding a line break", R"({"services":{"x\nSPRING_PROFILES_ACTIVE=evil":{}}})",
            "application/json", 422, "Validation failed: unknown service `x\xEF\xBF\xBDSPRING_PROFILES_ACTIVE=evil`"},
           {"a file the reader would refuse", R"({"services":{"zelv-orv":{"extra_flags":[)" + long_flags + "]}}}",
            "application/json", 422, "more than the 1024 KiB a configuration may hold; nothing was saved"},
       }) {
    auto r = daemon.put("/api/performance", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find('\n'), std::string::npos) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.names), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(test::read_text(file), before) << c.what;
    EXPECT_TRUE(config::load_config()) << c.what;
  }

  // Tuning flags are taken.
  auto stored = daemon.put("/api/performance",
                           R"({"enabled":false,"services":{"zelv-orv":{"max_mb":512,"extra_flags":["-XX:MaxGCPauseMillis=200"]}}})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto plan = json_of(stored);
  EXPECT_EQ(plan["enabled"], false);
  for (const auto& service : plan["services"]) EXPECT_TRUE(service["measured_rss_mb"].is_null());
  auto loaded = config::load_config();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->performance.enabled);
  EXPECT_EQ(loaded->performance.services.at("zelv-orv").max_mb, 512u);
  EXPECT_EQ(loaded->daemon->port, daemon.port());

  // An empty object stores the defaults whole: nothing of the previous settings stays.
  ASSERT_EQ(daemon.put("/api/performance", "{}").status, 200);
  loaded = config::load_config();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->performance.enabled);
  EXPECT_TRUE(loaded->performance.services.empty());

  // With no service process running nothing is measured.
  auto current = daemon.get("/api/performance");
  ASSERT_EQ(current.status, 200) << current.body;
  const auto current_plan = json_of(current);
  ASSERT_FALSE(current_plan["services"].empty());
  for (const auto& service : current_plan["services"]) EXPECT_TRUE(service["measured_rss_mb"].is_null());
}

TEST(ApiPerformance, AnUnreadableConfigurationAnswers500AndStays) {
  test::TempBaseDir base;
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const fs::path file = base.path() / "zentrix.toml";
  const std::string broken = test::read_text(file) + "\n[performance\n";
  test::write_text(file, broken);
  auto r = daemon.put("/api/performance", "{}");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(test::read_text(file), broken);
}

// A change sent with an identity whose record cannot be kept (here a folder stands where
// the file goes, as good as a full disk) is not run: after a restart its repeat could not
// be told from a new request and would run it again.
TEST(ApiRequestMemory, AChangeWhoseIdentityCannotBeKeptIsNotRun) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Native; });
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  fs::create_directories(base.path() / "remembered-requests.json");  // once the daemon read its memory
  const auto refused =
      daemon.send("POST", "/api/services/zelv-pacs/start", "", "application/json", "Idempotency-Key: click-full-0001\r\n");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("This change was not run"), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(base.path() / "last-changes.json")) << test::read_text(base.path() / "last-changes.json");
  // Without an identity nothing is to be kept: it runs as it always did.
  const auto plain = daemon.post("/api/services/zelv-pacs/start");
  EXPECT_NE(plain.status, 503) << plain.body;
  EXPECT_TRUE(fs::exists(base.path() / "last-changes.json"));
  // A request that was not run is not remembered: its repeat once there is room runs.
  fs::remove(base.path() / "last-changes.json");
  fs::remove_all(base.path() / "remembered-requests.json");
  const auto repeat =
      daemon.send("POST", "/api/services/zelv-pacs/start", "", "application/json", "Idempotency-Key: click-full-0001\r\n");
  EXPECT_NE(repeat.status, 503) << repeat.body;
  EXPECT_EQ(repeat.header("idempotent-replayed"), "") << repeat.body;
  EXPECT_TRUE(fs::exists(base.path() / "last-changes.json"));
  EXPECT_NE(test::read_text(base.path() / "remembered-requests.json").find("click-full-0001"), std::string::npos);
}

TEST_F(ApiReaders, SystemSnapshotHasItsShape) {
  ASSERT_TRUE(daemon_->listening());
  auto r = daemon_->get("/api/system");
  ASSERT_EQ(r.status, 200) << r.body;
  auto snapshot = json_of(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : snapshot.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu_percent", "ram_gb", "disk_percent", "services"}));
  EXPECT_TRUE(snapshot["cpu_percent"].is_number());
  EXPECT_TRUE(snapshot["timestamp"].get<std::string>().ends_with("Z"));
}

}  // namespace
}  // namespace zentrix

namespace zentrix {
namespace {

// Which services a JAR pull covers is the route's choice; without credentials every
// pull fails inside the 200 reply, one row a service.
TEST(ApiJars, PullCoversTheGivenNamesOrEveryJarService) {
  test::TempBaseDir base;
  ASSERT_TRUE(config::update_config([](config::ZentrixConfig& c) -> Status {
    c.deployment_mode = config::DeploymentMode::Native;
    return {};
  }));
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  const std::string no_credentials = "Cannot connect to cloud storage. Check credentials.";

  auto all = daemon.post("/api/jars/pull", R"({"services":null})");
  ASSERT_EQ(all.status, 200) << all.body;
  const auto pulled = json_of(all);
  std::vector<std::string> names;
  for (const auto& row : pulled["results"]) {
    names.push_back(row["service"]);
    EXPECT_EQ(row["success"], false);
    EXPECT_EQ(row["message"], no_credentials);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"zelv-pelvan", "zelv-orv", "zelv-pacs", "zelv-auth", "zelv-tarvik",
                                             "zelv-jomble", "zelv-comm", "zelv-realtime", "zelv-bridge",
                                             "zelv-vendral", "zelv-counter", "zelv-integration", "zelv-ostrel",
                                             "brindle"}));
  EXPECT_EQ(pulled["total_size_mb"], 0.0);
  EXPECT_EQ(json_of(daemon.post("/api/jars/pull", "{}"))["results"].size(), 14u);

  auto two = json_of(daemon.post("/api/jars/pull", R"({"services":["zelv-orv","nope"]})"));
  ASSERT_EQ(two["results"].size(), 2u);
  EXPECT_EQ(two["results"][0]["service"], "zelv-orv");
  EXPECT_EQ(two["results"][1]["service"], "nope");
  EXPECT_EQ(daemon.post("/api/jars/pull", R"({"services":"zelv-orv"})").status, 422);

  auto updates = daemon.get("/api/jars/updates");
  EXPECT_EQ(updates.status, 500);
  EXPECT_EQ(updates.body, no_credentials);

  // A name that would leave the JARs folder is no service: not there (404).
  for (const char* route : {"/api/jars/update/..%2Fx", "/api/jars/rollback/..%2Fx"}) {
    auto r = daemon.post(route);
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_TRUE(r.body.starts_with("Unknown service: '../x'. Valid services: ")) << route << ": " << r.body;
  }
  EXPECT_FALSE(fs::exists(base.path() / "x"));
}

// The staged update of a native service, step by step over its own routes, as the page
// used remotely sends them: the check, the download beside the running build, what the
// manifest then says, the discard; with the build in the cloud fake's release bucket.
class ApiStagedUpdate : public test::JarCloud {
 protected:
  void SetUp() override {
    test::JarCloud::SetUp();
    set_mode(config::DeploymentMode::Native);
    auto m = services::JarManifest::empty(std::string(test::kPacs));
    m.active = test::jar_entry("zelv-pacs_0ld0000.jar", "0ld0000");
    test::write_text(jars() / "zelv-pacs_0ld0000.jar", "old build");
    ASSERT_TRUE(services::save_jar_manifest(jars(), m));
    publish_pacs("new build of zelv-pacs");
  }
};

TEST_F(ApiStagedUpdate, CheckDownloadManifestAndDiscard) {
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());

  auto checked = daemon.get("/api/jars/updates/zelv-pacs");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(json_of(checked)["update_available"], true);
  EXPECT_EQ(json_of(checked)["current_sha"], "0ld0000");
  EXPECT_EQ(json_of(checked)["latest_sha"], "n3w0001");

  auto downloaded = daemon.post("/api/jars/download/zelv-pacs");
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(json_of(downloaded)["short_sha"], "n3w0001") << downloaded.body;
  const auto staged = manifest().pending;
  ASSERT_TRUE(staged);
  EXPECT_TRUE(fs::exists(jars() / staged->file));
  EXPECT_EQ(manifest().active->file, "zelv-pacs_0ld0000.jar");

  auto listed = daemon.get("/api/jars/manifest/zelv-pacs");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json_of(listed)["pending"]["file"], staged->file);
  EXPECT_EQ(json_of(listed)["active"]["file"], "zelv-pacs_0ld0000.jar");

  auto holders = daemon.get("/api/jars/holders/zelv-pacs");
  ASSERT_EQ(holders.status, 200) << holders.body;
  EXPECT_EQ(holders.body, "[]");

  auto discarded = daemon.post("/api/jars/discard/zelv-pacs");
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  EXPECT_EQ(discarded.body, R"({"ok":true})");
  EXPECT_FALSE(manifest().pending);
  EXPECT_FALSE(fs::exists(jars() / staged->file));
  EXPECT_TRUE(json_of(daemon.get("/api/jars/manifest/zelv-pacs"))["pending"].is_null());

  auto history = daemon.get("/api/updates/history");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.body, "[]");
}

// A check that could not be made is an error that says why, never a row without an update;
// in the lists it is a row with its reason.
TEST_F(ApiStagedUpdate, AFailedCheckSaysWhyAndNamesOutsideTheServicesAreRefused) {
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  cloud_->put_object(test::kReleaseBucket, "jars/zelv-pacs/latest/meta.json", "not a build record");
  auto unchecked = daemon.get("/api/jars/updates/zelv-pacs");
  EXPECT_EQ(unchecked.status, 500) << unchecked.body;
  EXPECT_TRUE(unchecked.body.starts_with(
      "Could not check for updates for 'zelv-pacs': could not read its latest build record"))
      << unchecked.body;

  // The bucket answers 503: the installed service is still listed, as not checked and why.
  auto unavailable = test::CloudFault::fail("GET", "zelv-pacs", 503);
  unavailable.times = -1;
  cloud_->inject(unavailable);
  for (const char* route : {"/api/updates/check", "/api/jars/updates"}) {
    auto listed = daemon.get(route);
    ASSERT_EQ(listed.status, 200) << route << ": " << listed.body;
    const auto rows = json_of(listed);
    auto pacs = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r["service"] == "zelv-pacs"; });
    ASSERT_NE(pacs, rows.end()) << route << ": " << listed.body;
    EXPECT_EQ((*pacs)["update_available"], false) << route;
    ASSERT_TRUE((*pacs)["error"].is_string()) << route << ": " << listed.body;
    EXPECT_NE((*pacs)["error"].get<std::string>().find("503"), std::string::npos) << route << ": " << listed.body;
  }
  cloud_->clear_faults();

  // A name that is no service of the route is not there (404), said without its control
  // bytes; the web bundles have no manifest, staged build or holders.
  struct Case {
    const char* method;
    const char* target;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/api/jars/updates/nope"},
           {"GET", "/api/jars/updates/a%0D%0AX-Injected:%201%00"},
           {"GET", "/api/jars/manifest/..%2Fx"},
           {"GET", "/api/jars/manifest/zelv-ostrel"},
           {"GET", "/api/jars/holders/..%2Fx"},
           {"GET", "/api/jars/holders/brindle"},
           {"POST", "/api/jars/download/..%2Fx"},
           {"POST", "/api/jars/download/a%0D%0AX-Injected:%201"},
           {"POST", "/api/jars/discard/..%2Fx"},
           {"POST", "/api/jars/discard/zelv-ostrel"},
           {"POST", "/api/jars/apply/zelv-ostrel"},
       }) {
    auto r = std::string(c.method) == "GET" ? daemon.get(c.target) : daemon.post(c.target);
    EXPECT_EQ(r.status, 404) << c.target << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with("Unknown service: '")) << c.target << ": " << r.body;
    EXPECT_EQ(r.body.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << c.target;
  }
  EXPECT_FALSE(fs::exists(base_.path() / "x"));
  EXPECT_FALSE(fs::exists(jars().parent_path() / "x"));
}

}  // namespace
}  // namespace zentrix
