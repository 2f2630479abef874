// The cloud record's commands through the dispatcher against the loopback cloud: alerts,
// recent command activity, the heartbeat, running the pending commands by hand and
// copying the deployment files into the project bucket.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "cloud/storage_client.h"
#include "cloud_commands/listener.h"
#include "config/store.h"
#include "firestore/client.h"
#include "status_report/status_report.h"
#include "support/cloud_fake.h"
#include "support/command_call.h"
#include "daemon/proof.h"
#include "support/daemon_stand_in.h"
#include "support/http_server.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::command_answer;
using test::error_of;
using Json = nlohmann::ordered_json;

// Firestore's REST form wraps each value in an object whose key names its type. Text and times are
// different types there, even when they hold the same characters.
Json text(const std::string& s) { return Json{{"stringValue", s}}; }
Json stamp(const std::string& s) { return Json{{"timestampValue", s}}; }

// A time the given number of seconds in the past, as RFC 3339 text in UTC. Tests that depend on a
// command's age use it, so they do not go stale as fixed dates would.
std::string ago(std::chrono::seconds age) {
  return base::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - age), base::TimeSuffix::Z);
}

// A hospital record in the loopback cloud, a base folder holding its key, and no engine.
class GuiCloud : public ::testing::Test {
 protected:
  // The key for H1 is put in place before the endpoints are made. They are held in a member so
  // that they last as long as the test does.
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key("H1"));
    endpoints_ = cloud_.endpoints();
  }

  // Document writes reach the cloud as PATCH requests, so these are the writes to look at, apart
  // from the queries and reads.
  std::vector<test::HttpExchange> patches() const { return cloud_.requests_with_method("PATCH"); }

  static void without_hospital_code() {
    test::change_config([](config::ZentrixConfig& c) { c.hospital_code.clear(); });
  }

  // The order of these members matters. The Docker socket path is built from base_, which must
  // therefore be constructed first, and endpoints_ is destroyed before the cloud it came from.
  // Nothing creates no-docker.sock, so a Docker client finds no engine there.
  test::TempBaseDir base_;
  test::ScopedEnv docker_{"DOCKER_HOST", "unix://" + (base_.path() / "no-docker.sock").string()};
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
};

using GuiAlerts = GuiCloud;

// The first alert has only a title and shows the default of each other field; the second sets them
// all. Comparing the dumped text fixes the key order too. A missing created_at becomes an empty
// text, while the two later times become null.
TEST_F(GuiAlerts, ListedInTheRecordsOrderWithDefaults) {
  cloud_.put_document("hospital/H1/alerts/a1", {{"title", text("Disk nearly full")}});
  cloud_.put_document("hospital/H1/alerts/a2", {{"severity", text("critical")},
                                                {"category", text("service")},
                                                {"title", text("Down")},
                                                {"message", text("zelv-auth stopped")},
                                                {"acknowledged", Json{{"booleanValue", true}}},
                                                {"created_at", stamp("2026-03-01T10:00:00Z")},
                                                {"acknowledged_at", stamp("2026-03-01T10:05:00Z")},
                                                {"resolved", Json{{"booleanValue", true}}},
                                                {"resolved_at", stamp("2026-03-01T11:00:00Z")}});
  EXPECT_EQ(command_answer("get_alerts"),
            "ok " + Json::array({Json{{"id", "a1"}, {"severity", "info"}, {"category", "general"},
                                      {"title", "Disk nearly full"}, {"message", ""}, {"acknowledged", false},
                                      {"created_at", ""}, {"acknowledged_at", nullptr}, {"resolved", false},
                                      {"resolved_at", nullptr}},
                                 Json{{"id", "a2"}, {"severity", "critical"}, {"category", "service"},
                                      {"title", "Down"}, {"message", "zelv-auth stopped"}, {"acknowledged", true},
                                      {"created_at", "2026-03-01T10:00:00Z"},
                                      {"acknowledged_at", "2026-03-01T10:05:00Z"}, {"resolved", true},
                                      {"resolved_at", "2026-03-01T11:00:00Z"}}})
                        .dump());

  // The list request itself failing is an error, not an empty list.
  cloud_.inject(test::CloudFault::fail("GET", "/alerts", 500));
  EXPECT_EQ(command_answer("get_alerts"), error_of("Failed to read data from cloud. Try again."));
}

// Acknowledging must leave the rest of the alert as it was, so both the stored document and the
// request that changed it are examined.
TEST_F(GuiAlerts, AcknowledgingSetsTwoFieldsOnly) {
  cloud_.put_document("hospital/H1/alerts/a1", {{"title", text("Disk")}, {"severity", text("warning")}});
  EXPECT_EQ(command_answer("acknowledge_alert", R"({"alertId":"a1"})"), "ok null");
  const auto fields = *cloud_.document_fields("hospital/H1/alerts/a1");
  EXPECT_EQ(fields["acknowledged"], Json({{"booleanValue", true}}));
  // The moment is stored as a Firestore timestamp and not as text. Its value depends on the clock,
  // so only the type is checked.
  EXPECT_TRUE(fields["acknowledged_at"].contains("timestampValue"));
  EXPECT_EQ(fields["title"], text("Disk"));
  EXPECT_EQ(fields["severity"], text("warning"));
  const auto sent = patches();
  // One write with a mask naming two fields. Without a mask, a Firestore PATCH replaces the whole
  // document, and the title and severity would be lost.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query_all("updateMask.fieldPaths"), (std::vector<std::string>{"acknowledged", "acknowledged_at"}));
}

// The id becomes a part of the document's path, where a slash, two dots or a question mark would
// make the request address something else. It is checked first, and the refusal quotes it as
// given, even when it is empty.
TEST_F(GuiAlerts, AnIdThatIsNoPlainSegmentSendsNothing) {
  for (const std::string id : {"a/b", "..", "a?b", ""}) {
    // Cleared for each id, so that the check at the end of the round speaks of this id alone.
    cloud_.clear_requests();
    EXPECT_EQ(command_answer("acknowledge_alert", Json{{"alertId", id}}.dump()),
              error_of(fmt::format("Validation failed: invalid id `{}`: only letters, digits, '_' and '-' are allowed", id)));
    EXPECT_TRUE(cloud_.requests().empty()) << id;
  }
  EXPECT_EQ(cloud_.collection_paths("hospital/H1/alerts"), std::vector<std::string>{});
}

// The two lists have nothing to show and answer empty, but acknowledging is an action that could
// not be carried out, so it must say so.
TEST_F(GuiAlerts, WithoutAHospitalCodeListsAreEmptyAndAcknowledgingFails) {
  without_hospital_code();
  // Requests made before this point must not count in the final check that none were sent.
  cloud_.clear_requests();
  EXPECT_EQ(command_answer("get_alerts"), "ok []");
  EXPECT_EQ(command_answer("get_command_activity"), "ok []");
  EXPECT_EQ(command_answer("acknowledge_alert", R"({"alertId":"a1"})"),
            error_of("No hospital is configured on this server."));
  EXPECT_TRUE(cloud_.requests().empty());
}

using GuiCommandActivity = GuiCloud;

TEST_F(GuiCommandActivity, TheFiveNewestWithTheirOutcome) {
  // Seven commands one minute apart, from 10:01 to 10:07, so that their order by time is clear and
  // two are more than the list holds.
  for (int i = 1; i <= 7; ++i) {
    cloud_.put_document(fmt::format("hospital/H1/commands/c{}", i),
                        {{"type", text("restart_service")},
                         {"status", text("completed")},
                         {"result", text(fmt::format("done {}", i))},
                         {"created_at", stamp(fmt::format("2026-03-01T10:0{}:00Z", i))}});
  }
  // Replaces c6 with a command that has both a result and an error. The error is the one shown as
  // its message, since it explains the failure.
  cloud_.put_document("hospital/H1/commands/c6", {{"type", text("backup")},
                                                  {"status", text("failed")},
                                                  {"result", text("partial")},
                                                  {"error", text("disk full")},
                                                  {"created_at", stamp("2026-03-01T10:06:00Z")}});
  // Replaces c5 with empty texts and no type at all. The empty status is shown as pending, and the
  // missing type becomes an empty text.
  cloud_.put_document("hospital/H1/commands/c5", {{"result", text("")},
                                                  {"error", text("")},
                                                  {"status", text("")},
                                                  {"created_at", stamp("2026-03-01T10:05:00Z")}});
  const auto answer = test::run_command("get_command_activity").answer;
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json list = Json::parse(answer.json);
  // Five of the seven come back, newest first: c7, c6, c5, c4 and c3. The commands c2 and c1 are
  // cut off.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (Json{{"id", "c7"}, {"command_type", "restart_service"}, {"status", "completed"},
                           {"message", "done 7"}, {"created_at", "2026-03-01T10:07:00Z"}}));
  EXPECT_EQ(list[1], (Json{{"id", "c6"}, {"command_type", "backup"}, {"status", "failed"}, {"message", "disk full"},
                           {"created_at", "2026-03-01T10:06:00Z"}}));
  EXPECT_EQ(list[2], (Json{{"id", "c5"}, {"command_type", ""}, {"status", "pending"}, {"message", ""},
                           {"created_at", "2026-03-01T10:05:00Z"}}));
  EXPECT_EQ(list[4]["id"], "c3");
}

// The creation time is accepted as text too and passed on unchanged. This command has no status
// field, which reads as pending just as an empty one does.
TEST_F(GuiCommandActivity, CreationTimeAsTextAndAQueryFaultAnswersEmpty) {
  cloud_.put_document("hospital/H1/commands/t1", {{"type", text("x")}, {"created_at", text("2026-03-01T10:00:00Z")}});
  EXPECT_EQ(command_answer("get_command_activity"),
            R"(ok [{"id":"t1","command_type":"x","status":"pending","message":"","created_at":"2026-03-01T10:00:00Z"}])");
  // Unlike the alerts, this list hides a failed query: the answer is empty and carries no error.
  cloud_.inject(test::CloudFault::fail("POST", ":runQuery", 500));
  EXPECT_EQ(command_answer("get_command_activity"), "ok []");
}

using GuiHeartbeat = GuiCloud;

// The heartbeat is two writes to the hospital's record, first the status maps and then the
// telemetry. Each has its own mask, so the second does not wipe out what the first wrote.
TEST_F(GuiHeartbeat, WritesTheStatusMapsThenTheTelemetry) {
  test::change_config([](config::ZentrixConfig& c) { c.server_ip = "10.0.0.5"; });
  EXPECT_EQ(command_answer("send_status_heartbeat"), "ok null");
  const auto record = *cloud_.document_fields("hospital/H1");
  EXPECT_EQ(record["serverIp"], text("10.0.0.5"));
  // A Firestore map is nested: the entries lie under mapValue and then under fields.
  const auto zentrix = record["zentrix"]["mapValue"]["fields"];
  EXPECT_EQ(zentrix["online"], Json({{"booleanValue", true}}));
  EXPECT_TRUE(zentrix.contains("version") && zentrix.contains("last_seen") && zentrix.contains("deployment_mode"));
  EXPECT_TRUE(record["config_sync"]["mapValue"]["fields"].contains("last_synced"));
  const auto telemetry = record["telemetry"]["mapValue"]["fields"];
  // The names are sorted before the comparison, so only the set of telemetry fields is fixed here
  // and not their order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : telemetry.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_percent", "disk_percent", "last_reported", "ram_gb"}));
  EXPECT_TRUE(telemetry["cpu_percent"].contains("stringValue"));

  const auto sent = patches();
  ASSERT_EQ(sent.size(), 2u);
  // The server's address is part of the first write, along with the two status maps; the second
  // write names telemetry alone.
  EXPECT_EQ(sent[0].query_all("updateMask.fieldPaths"), (std::vector<std::string>{"zentrix", "config_sync", "serverIp"}));
  EXPECT_EQ(sent[1].query_all("updateMask.fieldPaths"), std::vector<std::string>{"telemetry"});
}

// A heartbeat that cannot be delivered is not an error for the caller: it answers the same ok null
// without a hospital code as with a cloud that fails.
TEST_F(GuiHeartbeat, NothingIsSentWithoutACodeOrACloud) {
  without_hospital_code();
  cloud_.clear_requests();
  EXPECT_EQ(command_answer("send_status_heartbeat"), "ok null");
  EXPECT_TRUE(cloud_.requests().empty());

  // The code is put back so that the second half gets as far as the cloud, where each request is
  // answered with 503.
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  auto everything = test::CloudFault::fail("", "", 503);
  everything.times = -1;
  cloud_.inject(everything);
  EXPECT_EQ(command_answer("send_status_heartbeat"), "ok null");
}

// The processor and disk readings get one decimal and the memory two, rounded: 3.14159 becomes
// 3.1, 55.56 becomes 55.6 and 7.0 becomes 7.00. The time is passed in, so the whole map can be
// compared.
TEST(GuiHeartbeatFields, ReadingsAreTextsWithFixedDigits) {
  telemetry::TelemetrySnapshot snapshot;
  snapshot.cpu_percent = 3.14159;
  snapshot.ram_gb = 7.0;
  snapshot.disk_percent = 55.56;
  const Json map = status_report::telemetry_map(snapshot, "2026-03-01T10:00:00Z");
  EXPECT_EQ(map, (Json{{"mapValue",
                        {{"fields",
                          {{"cpu_percent", text("3.1")},
                           {"ram_gb", text("7.00")},
                           {"disk_percent", text("55.6")},
                           {"last_reported", stamp("2026-03-01T10:00:00Z")}}}}}}));
}

// The page's pass over the queue, with a stand-in of the daemon's health route on the
// port the configuration names.
class GuiPendingCommands : public GuiCloud {
 protected:
  // The base SetUp runs first because it prepares the configuration that is changed here. The
  // effective daemon settings are taken as a whole and only the port is replaced, so the other
  // values stay as the program would use them.
  void SetUp() override {
    GuiCloud::SetUp();
    test::change_config([this](config::ZentrixConfig& c) {
      auto daemon = config::effective_daemon_config(c);
      daemon.port = daemon_.port();
      c.daemon = daemon;
    });
  }

  // Fills in the status pending unless the test gives its own.
  void put(const std::string& id, Json fields) {
    if (!fields.contains("status")) fields["status"] = text("pending");
    cloud_.put_document("hospital/H1/commands/" + id, std::move(fields));
  }
  // One minute old, so well inside the five minutes a command stays valid. Its type is unknown on
  // purpose: running it changes nothing on the machine but leaves a recognisable error, such as
  // "Unknown command type: noop-c1".
  void put_fresh(const std::string& id) { put(id, {{"type", text("noop-" + id)}, {"created_at", text(ago(60s))}}); }
  // Gives an empty text when the field is absent. The document itself must exist, because the
  // result of the lookup is used without a check.
  std::string status(const std::string& id) const {
    return cloud_.document_fields("hospital/H1/commands/" + id)->value("status", Json::object()).value("stringValue", "");
  }
  std::string error(const std::string& id) const {
    return cloud_.document_fields("hospital/H1/commands/" + id)->value("error", Json::object()).value("stringValue", "");
  }

  std::atomic<int> health_status_{503};
  // Whether the stand-in proves it is this installation's daemon, as the daemon does.
  std::atomic<bool> proves_{true};
  // Gives the daemon's proof only while it is both healthy and allowed to prove itself. Otherwise
  // the proof route answers with an ordinary status body, like a program that replies to
  // everything, and paths other than that route and the health route get 404.
  test::LoopbackHttpServer daemon_{[this](const test::HttpExchange& ex) {
    if (health_status_.load() == 200 && proves_.load()) {
      if (auto proof = test::daemon_proof_reply(ex)) return *proof;
    }
    if (ex.path() == daemon::kProofPath) return test::HttpReply::json(health_status_.load(), R"({"status":"ok"})");
    if (ex.path() != "/api/health") return test::HttpReply::text(404, "");
    return test::HttpReply::json(health_status_.load(), R"({"status":"ok"})");
  }};
};

// The page must leave the queue to a daemon that is running and run it itself otherwise. The three
// parts try a daemon that proves itself, one that is healthy without proof, and one that is down.
TEST_F(GuiPendingCommands, ARunningDaemonKeepsTheQueue) {
  put_fresh("c1");
  health_status_ = 200;
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 0");
  EXPECT_EQ(status("c1"), "pending");
  // Not only was nothing run, no command was even marked as taken.
  EXPECT_TRUE(patches().empty());

  // Another program on the daemon's port that answers everything but cannot prove it is
  // the daemon runs nobody's commands: the page runs them.
  proves_ = false;
  // The command was still pending from the first part, so this call finds and runs it. Ending as
  // failed with its own error shows that it was really executed.
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 1");
  EXPECT_EQ(status("c1"), "failed");
  EXPECT_EQ(error("c1"), "Unknown command type: noop-c1");

  put_fresh("c2");
  health_status_ = 503;
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 1");
  EXPECT_EQ(status("c2"), "failed");
}

// Six commands, each with one trait that decides its fate. All of them end as failed, so the error
// text is what tells an executed command from a rejected one.
TEST_F(GuiPendingCommands, AgeAndTypeDecideWhatRuns) {
  // The limit is five minutes, or 300 seconds. At 270 this command is still valid, with 30 seconds
  // to spare for a slow run, while 301 in the next line is just past the limit.
  put("young", {{"type", text("noop")}, {"created_at", text(ago(270s))}});
  put("old", {{"type", text("noop")}, {"created_at", text(ago(301s))}});
  // The creation time may be a Firestore timestamp as well as text, and an empty parameter map
  // does no harm.
  put("stamped", {{"type", text("noop")}, {"created_at", stamp(ago(30s))}, {"params", Json{{"mapValue", Json::object()}}}});
  put("untyped", {{"created_at", text(ago(30s))}});
  // A type that is a number is treated like a missing one.
  put("numbered", {{"type", Json{{"integerValue", "3"}}}, {"created_at", text(ago(30s))}});
  put("undated", {{"type", text("noop")}, {"created_at", Json{{"nullValue", nullptr}}}});
  // Only young and stamped got as far as being executed, and they make up the count. The four that
  // were rejected are closed with an error but not counted.
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 2");
  const std::map<std::string, std::string> expected = {
      {"young", "Unknown command type: noop"},
      {"stamped", "Unknown command type: noop"},
      {"old", "Command expired (older than 5 minutes)"},
      {"undated", "Command rejected: created_at is missing or is not an RFC 3339 time"},
      {"untyped", "Malformed command: missing 'type' field"},
      {"numbered", "Malformed command: missing 'type' field"},
  };
  for (const auto& [id, why] : expected) {
    EXPECT_EQ(status(id), "failed") << id;
    EXPECT_EQ(error(id), why) << id;
  }
}

// A fresh command is waiting, yet without a hospital code there is no record to look in: the
// answer is zero and the cloud hears nothing.
TEST_F(GuiPendingCommands, NoCodeNoProbeAndNoRequest) {
  without_hospital_code();
  put_fresh("c1");
  cloud_.clear_requests();
  health_status_ = 200;
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 0");
  EXPECT_TRUE(cloud_.requests().empty());
}

// The page and the daemon's listener may both poll the queue; two calls of the page at
// once are one pass.
TEST_F(GuiPendingCommands, EachCommandRunsOnceWhateverPollsAtOnce) {
  for (const char* id : {"c1", "c2", "c3"}) put_fresh(id);
  // Holding the query keeps the first call inside its pass until release, which makes the overlap
  // certain and not a matter of timing.
  cloud_.inject(test::CloudFault::held("POST", ":runQuery"));
  // The launch policy matters: a deferred task would not start before get, and the wait below
  // would never see its request.
  auto first = std::async(std::launch::async, [] { return command_answer("process_pending_commands"); });
  ASSERT_TRUE(test::wait_until([&] { return cloud_.held_requests() == 1; }));
  // A second call while the first runs answers at once.
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 0");

  // The daemon's listener fetches the same list at the same moment.
  cloud_commands::CommandListener daemon_listener;
  // Uses a listener object created by the test and a connection of its own, as the daemon would.
  // The stop token has no source behind it, so the pass is never asked to stop.
  auto daemon_pass = std::async(std::launch::async, [&] {
    auto config = config::load_config();
    auto client = firestore::connect_firestore(*config);
    const daemon::JobContext ctx{std::stop_token{}};
    return daemon_listener.run_pending(ctx, *config, *client);
  });
  // Both queries are now waiting. After the release both passes learn of the same pending commands
  // and have to compete for them.
  ASSERT_TRUE(test::wait_until([&] { return cloud_.held_requests() == 2; }));
  cloud_.release();
  const std::string page = first.get();
  const std::uint32_t daemon_ran = daemon_pass.get();
  ASSERT_TRUE(page.starts_with("ok ")) << page;
  // The number follows the three characters of "ok ". How the commands are shared out is left
  // open, for example 2 for the page and 1 for the daemon, but the sum must be 3: a command run
  // twice would raise it and a lost one would lower it.
  EXPECT_EQ(std::stoul(page.substr(3)) + daemon_ran, 3u) << page << " " << daemon_ran;
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_EQ(status(id), "failed") << id;
}

// When a command has run but its outcome could not be written, the outcome is kept and sent later.
// Running the command a second time would repeat its effects.
TEST_F(GuiPendingCommands, AnOutcomeWhoseWriteFailedIsSentAtTheNextCall) {
  put_fresh("c1");
  test::CloudFault final_write = test::CloudFault::fail("PATCH", "commands/c1", 503);
  final_write.after = 1;  // the take-up passes, the outcome does not
  cloud_.inject(final_write);
  // The command counts as run although its last write failed. The record still says executing,
  // left by the first write.
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 1");
  EXPECT_EQ(status("c1"), "executing");
  // Nothing is run this time, hence the zero, but the call delivers the outcome kept from before,
  // with its original error text.
  EXPECT_EQ(command_answer("process_pending_commands"), "ok 0");
  EXPECT_EQ(status("c1"), "failed");
  EXPECT_EQ(error("c1"), "Unknown command type: noop-c1");
}

// Only the compose file's path is configured. The env folder lies next to that file, and the
// upload commands find it from there.
class GuiCloudUploads : public GuiCloud {
 protected:
  void SetUp() override {
    GuiCloud::SetUp();
    test::change_config([this](config::ZentrixConfig& c) { c.docker_compose_path = compose_.string(); });
  }
  // Returns an optional, and an empty one compares unequal to any text, so a missing object fails
  // the comparison.
  std::optional<std::string> object(const std::string& name) const {
    return cloud_.object_data(cloud::project_bucket(), name);
  }

  // The two paths below are built from this folder, so it has to be declared before them.
  test::TempDir docker_dir_;
  fs::path compose_ = docker_dir_ / "docker-compose.yml";
  fs::path env_ = docker_dir_ / "env";
};

TEST_F(GuiCloudUploads, TheComposeFileGoesUnderTheHospitalsFolder) {
  // The file has not been written yet. The command says so and leaves the bucket empty.
  EXPECT_EQ(command_answer("upload_compose_to_cloud"), error_of("Docker compose file not found. Save locally first."));
  EXPECT_TRUE(cloud_.object_names(cloud::project_bucket()).empty());

  test::write_text(compose_, "services: {}\n");
  const std::string object_name = "H1/setup-files/docker/docker-compose.yml";
  // The answer names the object by its full address: the bucket, then the hospital's code as the
  // top folder.
  const Json uploaded = {{"success", true}, {"gcs_path", fmt::format("gs://{}/{}", cloud::project_bucket(), object_name)}};
  EXPECT_EQ(command_answer("upload_compose_to_cloud"), "ok " + uploaded.dump());
  EXPECT_EQ(object(object_name), "services: {}\n");
  EXPECT_EQ(cloud_.object_content_type(cloud::project_bucket(), object_name), "application/octet-stream");

  // A second upload goes to the same name and replaces the content, so the bucket holds the latest
  // file.
  test::write_text(compose_, "services:\n  auth: {}\n");
  EXPECT_TRUE(command_answer("upload_compose_to_cloud").starts_with("ok "));
  EXPECT_EQ(object(object_name), "services:\n  auth: {}\n");
}

TEST_F(GuiCloudUploads, OnlyTheListedEnvFilesGoUp) {
  // A missing folder is an error, but an existing folder with no files in it is a success with an
  // empty list.
  EXPECT_EQ(command_answer("upload_env_files_to_cloud"), error_of("Env directory not found. Download templates first."));
  fs::create_directories(env_);
  EXPECT_EQ(command_answer("upload_env_files_to_cloud"), R"(ok {"success":true,"files_uploaded":[]})");

  // Three files with the same extension, of which notes.env is not on the command's list. It must
  // stay on the machine, as its content may be private.
  test::write_text(env_ / "general.env", "A=1\n");
  test::write_text(env_ / "notes.env", "private\n");
  test::write_text(env_ / "realtime.env", "R=1\n");
  EXPECT_EQ(command_answer("upload_env_files_to_cloud"),
            R"(ok {"success":true,"files_uploaded":["general.env","realtime.env"]})");
  // The bucket is checked as well as the answer, so a file that was uploaded without being
  // reported would show up here.
  EXPECT_EQ(cloud_.object_names(cloud::project_bucket()),
            (std::vector<std::string>{"H1/setup-files/env/general.env", "H1/setup-files/env/realtime.env"}));
  EXPECT_EQ(object("H1/setup-files/env/general.env"), "A=1\n");
}

// Both the compose file and the env folder exist, so the refusals cannot come from missing files.
TEST_F(GuiCloudUploads, RefusalsAnswerTheirOwnTexts) {
  test::write_text(compose_, "services: {}\n");
  fs::create_directories(env_);
  test::change_config([](config::ZentrixConfig& c) { c.gcs_credentials_path.reset(); });
  EXPECT_EQ(command_answer("upload_compose_to_cloud"), error_of("Cannot connect to cloud storage. Check credentials."));
  EXPECT_EQ(command_answer("upload_env_files_to_cloud"), error_of("Cannot connect to cloud storage. Check credentials."));
  // Now the credentials and the code are both missing, and the code is the one reported: it is
  // checked before a connection is tried.
  without_hospital_code();
  EXPECT_EQ(command_answer("upload_compose_to_cloud"), error_of("Hospital code not configured. Set it in Settings first."));
  EXPECT_EQ(command_answer("upload_env_files_to_cloud"),
            error_of("Hospital code not configured. Set it in Settings first."));
  EXPECT_TRUE(cloud_.object_names(cloud::project_bucket()).empty());
}

}  // namespace
}  // namespace zentrix::gui_commands
