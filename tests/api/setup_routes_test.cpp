// The setup wizard's routes in the real daemon over loopback HTTP: the steps against a
// MariaDB server of the test's own and the real mkcert, seeding with its lenient body,
// the report templates and the hospital's modules on the cloud fake, and the texts the
// routes answer with.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "daemon/routes.h"
#include "seed/seed.h"
#include "support/api_daemon.h"
#include "support/cloud_fake.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/seed_schema.h"
#include "support/test_env.h"
#include "os/subprocess.h"
#include "tls/mkcert.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using test::json_of;

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// ordered_json keeps the members in the order they were parsed, so comparing this list with a
// literal one checks the order in the answer as well as the names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Every object of the value, nested ones included, lists its keys in byte-wise order.
void expect_sorted_keys(const nlohmann::ordered_json& value, const std::string& where) {
  if (value.is_object()) {
    const auto keys = keys_of(value);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where << ": " << value.dump();
  }
  if (value.is_structured()) {
    for (const auto& item : value) expect_sorted_keys(item, where);
  }
}

// A daemon that finds no Docker Engine, whatever the machine runs.
std::map<std::string, std::string> no_engine(const test::TempBaseDir& base) {
  // No file is made at this path, so the daemon's attempt to connect fails. The folder is the
  // test's own temporary one, which keeps a real engine's socket out of reach.
  return {{"DOCKER_HOST", "unix://" + (base.path() / "no-docker.sock").string()}};
}

TEST(ApiSetupRouteTable, EveryRouteHasAHandler) {
  const auto handlers = api::api_handlers();
  for (const auto& route : daemon::route_table()) {
    EXPECT_TRUE(daemon::resolve_handler(route, handlers)) << route.path << " has no handler";
  }
}

class ApiSetupRoutes : public ::testing::Test {
 protected:
  // Only a path: no file is there until a test writes one, which the reset test needs for its
  // first answer.
  fs::path compose() const { return work_.path() / "deploy" / "docker-compose.yml"; }
  // Holds zentrix.toml, while work_ holds the deployment and its data. The tests' daemons are
  // locals, so they end before these members are destroyed.
  test::TempBaseDir base_;
  test::TempDir work_;
};

// The order of the parts matters: the reset needs the absolute compose path set here, the failures
// after it need a relative one, and the unparsable file comes last because each later load of it
// fails.
TEST_F(ApiSetupRoutes, ModeResetAndTheTextsOfFailedOperations) {
  test::change_config([&](config::ZentrixConfig& c) { c.docker_compose_path = compose().string(); });
  test::ApiDaemon daemon(no_engine(base_));
  ASSERT_TRUE(daemon.listening());

  // A configuration that never names a mode is a docker one, sent in its display form.
  const fs::path file = base_.path() / "zentrix.toml";
  std::string text = test::read_text(file);
  const auto line = text.find("deployment_mode");
  // Cuts the line from the key through its line break: with the key at 10 and the break at 35, 26
  // characters go. A file that does not name the mode is left as it is.
  if (line != std::string::npos) text.erase(line, text.find('\n', line) + 1 - line);
  test::write_text(file, text);
  ASSERT_EQ(config::load_config().value().deployment_mode, config::DeploymentMode::Docker);
  auto mode = daemon.get("/api/deployment-mode");
  ASSERT_EQ(mode.status, 200) << mode.body;
  EXPECT_EQ(mode.body, R"("Docker")");
  // The daemon is already running, so the next answer also shows that the route reads the changed
  // file and does not keep the first mode.
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Native; });
  EXPECT_EQ(daemon.get("/api/deployment-mode").body, R"("Native")");

  // Both of the reset's messages are successes, as JSON strings.
  auto nothing = daemon.post("/api/setup/reset");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(nothing.body, R"("Nothing to reset — no generated files found.")");
  test::write_text(compose(), "services:\n");
  test::write_text(compose().parent_path() / "env" / "general.env", "A=1\n");
  // A body that is not JSON must not disturb the reset, which takes no input.
  auto deleted = daemon.post("/api/setup/reset", "not read", "text/plain");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // Compared as decoded JSON. The env folder beside the compose file is listed once as a folder,
  // not by the files inside it.
  EXPECT_EQ(json_of(deleted), "Deleted: " + compose().string() + ", " + (compose().parent_path() / "env").string());
  EXPECT_FALSE(fs::exists(compose()));

  // A failure is 500 with the operation's text as plain text: the steps', the modules'
  // and the reset's own, the report templates' Display text, the seeds' user text.
  test::hand_edit_config([](config::ZentrixConfig& c) { c.docker_compose_path = "docker-compose.yml"; });
  // Two rows rest on the relative path just stored: the start looks for the file at
  // docker-compose.yml as given, and the reset refuses to delete by a path that is not absolute.
  // The others fail on the MySQL password or the hospital code, which this test does not set.
  struct Failure {
    const char* method;
    const char* target;
    std::string text;
  };
  for (const Failure& f : std::initializer_list<Failure>{
           {"POST", "/api/setup/databases", "MySQL password not configured. Set it in Settings first."},
           {"POST", "/api/setup/services/start",
            "docker-compose.yml not found at docker-compose.yml. Run 'Generate configuration' first."},
           {"POST", "/api/setup/reset",
            "Refusing to reset: docker_compose_path docker-compose.yml must be an absolute path outside the root "
            "folder"},
           {"GET", "/api/modules", "Hospital code not configured. Set it in Settings first."},
           {"POST", "/api/templates/finalise", "Validation failed: Hospital code is not configured"},
           {"GET", "/api/templates/updates", "Validation failed: Hospital code is not configured"},
           {"POST", "/api/templates/apply", "Validation failed: Hospital code is not configured"},
       }) {
    auto r = daemon.send(f.method, f.target, "{", "application/json");  // no route reads this body
    EXPECT_EQ(r.status, 500) << f.target << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), kTextType) << f.target;
    EXPECT_EQ(r.body, f.text) << f.target;
  }

  // With the configuration unreadable: the mode its Display text, the seeds the user text.
  const std::string broken = test::read_text(file) + "\n[daemon\n";
  test::write_text(file, broken);
  // The expected texts come from the same error, loaded here, so the test does not fix the
  // parser's wording. The two forms differ by route: to_string() for the mode, user_message() for
  // the seeds.
  const auto load_error = config::load_config().error();
  auto unreadable = daemon.get("/api/deployment-mode");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.body, load_error.to_string());
  for (const char* target : {"/api/seed", "/api/seed/master-data"}) {
    auto r = daemon.post(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.header("content-type"), kTextType) << target;
    EXPECT_EQ(r.body, user_message(load_error)) << target;
  }
  // A failed load must not lead to a rewrite with defaults: the broken file stays byte for byte
  // for its owner to mend.
  EXPECT_EQ(test::read_text(file), broken);
}

// Without a database nothing is seeded, and the seed routes say so as a MySQL connection
// failure instead of answering 200 with the failure inside a section.
TEST_F(ApiSetupRoutes, SeedRoutesWithoutADatabaseAnswerTheConnectionFailure) {
  const std::uint16_t closed = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.mysql_host = "127.0.0.1";
    c.mysql_port = closed;
    c.mysql_password = "pw";
  });
  test::ApiDaemon daemon(no_engine(base_));
  ASSERT_TRUE(daemon.listening());
  struct Case {
    const char* target;
    std::string body;
  };
  for (const Case& c : {Case{"/api/seed", ""}, Case{"/api/seed", R"({"db":true})"},
                        Case{"/api/seed/master-data", ""}, Case{"/api/seed/master-data", R"({"radiology":true})"}}) {
    auto r = daemon.post(c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), kTextType) << c.target;
    EXPECT_EQ(r.body, "Cannot connect to MySQL. Check database settings.") << c.target << " " << c.body;
  }
  // What needs no database still runs.
  auto templates = daemon.post("/api/seed", R"({"templates":true})");
  // The same unreachable database is still configured: choosing templates alone leaves the
  // database sections out, so no connection is needed.
  ASSERT_EQ(templates.status, 200) << templates.body;
  EXPECT_EQ(json_of(templates)["sections"].size(), 1u) << templates.body;
  auto none = daemon.post("/api/seed/master-data", R"({"radiology":false})");
  ASSERT_EQ(none.status, 200) << none.body;
  // radiology false leaves nothing to run, so the answer is an empty list and not the connection
  // failure.
  EXPECT_EQ(none.body, R"({"sections":[]})");
}

// MySQL's fixed port is probed: in a namespace of the test's own it is closed.
TEST_F(ApiSetupRoutes, PrerequisitesInANamespaceWithoutMysql) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Native; });
  test::ApiDaemon daemon(no_engine(base_));
  ASSERT_TRUE(daemon.listening());

  auto rows = daemon.get("/api/prerequisites");
  ASSERT_EQ(rows.status, 200) << rows.body;
  const auto list = json_of(rows);
  ASSERT_EQ(list.size(), 3u) << rows.body;
  std::vector<std::string> names;
  for (const auto& row : list) {
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"detail", "installable", "installed", "name",
                                                      "required_version", "running", "version"}));
    names.push_back(row["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Docker", "Docker Compose", "MySQL"}));
  // The MariaDB client is here and nothing answers: installed, not running, nothing to install.
  const std::string silent =
      "MySQL is installed but does not answer on 127.0.0.1:3306. Start its service (systemctl start mariadb, or "
      "mysql), or correct the MySQL host and port in the settings.";
  EXPECT_EQ(list[2]["installed"], true);
  EXPECT_EQ(list[2]["running"], false);
  EXPECT_EQ(list[2]["installable"], false);
  EXPECT_EQ(list[2]["detail"], silent);

  // Docker does not count in native mode, so the step names MySQL alone.
  auto check = daemon.post("/api/setup/prerequisites/check");
  // The step's text is the detail of the failing row with a retry hint added. The engine is
  // unreachable here as well, so a step that still counted Docker would show it in the text.
  EXPECT_EQ(check.status, 500);
  EXPECT_EQ(check.header("content-type"), kTextType);
  EXPECT_EQ(check.body, silent + " Then retry.");
}

TEST_F(ApiSetupRoutes, TlsStepIssuesTheCertificateWithMkcert) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/mkcert"), "mkcert");
  test::change_config([&](config::ZentrixConfig& c) {
    c.server_ip = "127.0.0.2";
    c.docker_compose_path = compose().string();
    c.zelv_data_path = (work_.path() / "data").string();
  });
  test::ApiDaemon daemon(no_engine(base_));
  ASSERT_TRUE(daemon.listening());

  auto tls = daemon.post("/api/setup/tls");
  ASSERT_EQ(tls.status, 200) << tls.body << daemon.log();
  EXPECT_EQ(tls.body, R"({"ok":true})");
  const auto places = tls::tls_places(config::load_config().value());
  os::Command verify;
  verify.description = "test";
  // openssl ends with success only if server.pem chains to the root given with -CAfile, so a
  // certificate from another authority does not pass for the issued one.
  verify.argv = {"openssl", "verify", "-CAfile", (places.ca_root / "rootCA.pem").string(),
                 (places.certs_dir / "server.pem").string()};
  verify.timeout = std::chrono::seconds(60);
  const auto verified = os::run_command(verify);
  // Two separate questions: whether the command could be run, and whether it ended well. Only the
  // first stops the test, as there is no result to read without it.
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE(verified->success()) << verified->stdout_text << verified->stderr_text;
  EXPECT_TRUE(fs::exists(places.https_conf));
}

// The templates' three operations, the hospital's modules and the native start, with the
// cloud fake. The native start may stop services by their ports: a namespace of its own.
class ApiSetupCloud : public ::testing::Test {
 protected:
  static constexpr const char* kProjectBucket = "zelv-project-api-test";
  static constexpr const char* kPrefix = "H1/setup-files/template/";

  void SetUp() override {
    // Comes before the cloud fake is made, which is why cloud_ is optional: as a plain member it
    // would be built with the fixture, before SetUp() runs.
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    cloud_.emplace();  // its server thread starts inside the namespace
    endpoints_ = cloud_->endpoints();
    ASSERT_TRUE(cloud_->install_key("H1"));
    test::change_config([&](config::ZentrixConfig& c) { c.zelv_data_path = (work_.path() / "data").string(); });
    // Firestore's typed form, in which each value is wrapped in its type: modules is a mapValue
    // whose fields hold booleanValues. Three modules are on, and the native start test relies on
    // orv being absent.
    cloud_->put_document("hospital/H1", nlohmann::ordered_json::parse(R"({"modules":{"mapValue":{"fields":{
        "pacs":{"booleanValue":true},"comm":{"booleanValue":true},"brindle":{"booleanValue":true}}}}})"));
  }
  fs::path templates() const { return work_.path() / "data" / "config-data" / "templates"; }

  test::TempBaseDir base_;
  test::TempDir work_;
  std::optional<test::CloudFake> cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  // A member, so the variable is set before SetUp() runs and stays set while the test's daemon
  // starts and works.
  test::ScopedEnv bucket_{"ZENTRIX_PROJECT_BUCKET", kProjectBucket};
};

// Follows one cycle: upload the local templates, see no difference, change the cloud, list the
// differences, fetch them, and see no difference again. Each step starts from the state the one
// before it left.
TEST_F(ApiSetupCloud, TemplatesAndModulesWithSortedKeys) {
  test::write_text(templates() / "a.jrxml", "<a/>");
  test::write_text(templates() / "sub" / "b.jrxml", "<b/>");
  test::ApiDaemon daemon(no_engine(base_));
  ASSERT_TRUE(daemon.listening());

  auto finalised = daemon.post("/api/templates/finalise");
  ASSERT_EQ(finalised.status, 200) << finalised.body;
  EXPECT_EQ(finalised.body, R"({"errors":[],"prefix":"H1/setup-files/template/","uploaded":2})");
  // The path below the templates folder is kept in the object's name, so sub/ is not flattened
  // away.
  EXPECT_EQ(cloud_->object_data(kProjectBucket, std::string(kPrefix) + "sub/b.jrxml"), "<b/>");

  auto none = daemon.get("/api/templates/updates");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");

  // 12 characters over the uploaded 4 of <a/>, which are the new_size and old_size expected below.
  // c.jrxml has no local file, so its old_size is 0 and its status new.
  cloud_->put_object(kProjectBucket, std::string(kPrefix) + "a.jrxml", "<a changed/>");
  cloud_->put_object(kProjectBucket, std::string(kPrefix) + "c.jrxml", "<c/>");
  auto updates = daemon.get("/api/templates/updates");
  ASSERT_EQ(updates.status, 200) << updates.body;
  EXPECT_EQ(updates.body, R"([{"new_size":12,"old_size":4,"path":"a.jrxml","status":"changed"},)"
                          R"({"new_size":4,"old_size":0,"path":"c.jrxml","status":"new"}])");

  auto applied = daemon.post("/api/templates/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(keys_of(json_of(applied)), (std::vector<std::string>{"applied", "errors"}));
  EXPECT_TRUE(json_of(applied)["errors"].empty()) << applied.body;
  EXPECT_EQ(test::read_text(templates() / "a.jrxml"), "<a changed/>");
  EXPECT_EQ(test::read_text(templates() / "c.jrxml"), "<c/>");
  EXPECT_EQ(daemon.get("/api/templates/updates").body, "[]");

  auto modules = daemon.get("/api/modules");
  ASSERT_EQ(modules.status, 200) << modules.body;
  const auto flags = json_of(modules);
  EXPECT_EQ(keys_of(flags), (std::vector<std::string>{"auth", "bridge", "brindle", "comm", "counter", "integration",
                                                      "jomble", "orv", "ostrel", "pacs", "pelvan", "realtime",
                                                      "tarvik", "vendral"}));
  for (const auto& [name, on] : flags.items()) {
    // The document names three modules, but the answer lists 14: the other 11 come back as false
    // rather than being left out.
    EXPECT_EQ(on, name == "pacs" || name == "comm" || name == "brindle") << name;
  }
}

// The step runs without the GUI's progress events and answers every action at its end.
TEST_F(ApiSetupCloud, NativeStartAnswersItsActions) {
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Native; });
  const fs::path jars = config::resolve_jars_dir(config::load_config().value());
  test::ApiDaemon daemon(no_engine(base_));
  ASSERT_TRUE(daemon.listening());

  auto empty = daemon.post("/api/setup/native-services/start");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "JARs directory does not exist: " + jars.string() + ". Run 'Pull JARs' step first.");

  // An installed service the hospital no longer enables goes; enabled ones without a
  // JAR are reported. Nothing is started, so nothing waits for auth.
  test::write_text(jars / "zelv-orv_0ld0000.jar", "not a real build");
  // Writing the JAR also made the folder, so this call gets past the check that stopped the first
  // one.
  auto synced = daemon.post("/api/setup/native-services/start");
  ASSERT_EQ(synced.status, 200) << synced.body;
  const auto actions = json_of(synced);
  ASSERT_TRUE(actions.is_array());
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& a : actions) {
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"action", "message", "service", "success"}));
    seen.emplace_back(a["service"], a["action"]);
  }
  // The removal comes first, then the enabled modules whose JAR is missing. orv is not in the
  // hospital's document, so its JAR goes although the request does not name it. The reported names
  // can differ from the module names: pacs becomes zelv-pacs, while brindle stays as it is.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"zelv-orv", "removed"}, {"zelv-pacs", "not-installed"}, {"zelv-comm", "not-installed"},
                      {"brindle", "not-installed"}}))
      << synced.body;
  EXPECT_FALSE(fs::exists(jars / "zelv-orv_0ld0000.jar"));
}

// The steps that need MySQL, on a server of the test's own, and what detection then sees.
class ApiSetupDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    // A server for each test, so one test's databases and rows cannot change the counts in
    // another.
    server_ = test::start_auth_database();
    ASSERT_TRUE(server_);
  }
  // Opens a new connection on each call, straight to the test's server, so a query checks the
  // stored rows independently of the daemon's answer.
  clients::MySqlConnection connect() const { return clients::MySqlConnection::connect(server_->options()).value(); }

  test::TempBaseDir base_;
  test::TempDir work_;
  std::unique_ptr<test::MariaDbServer> server_;
};

// Detection asks the engine, and the test's daemon starts the known containers it lists.
class ApiDetect : public ApiSetupDatabase {};

TEST_F(ApiDetect, DatabasesStepThenDetectionListsThem) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  const fs::path compose = work_.path() / "docker-compose.yml";
  test::write_text(compose, "services:\n");
  test::change_config([&](config::ZentrixConfig& c) { c.docker_compose_path = compose.string(); });
  test::ApiDaemon daemon({{"DOCKER_HOST", *test::peer_env("ZENTRIX_TEST_DOCKER_HOST")}});
  ASSERT_TRUE(daemon.listening());
  daemon.forbid(server_->options().password);

  // Run first, as it creates the databases that detection is expected to list.
  auto created = daemon.post("/api/setup/databases");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, R"({"ok":true})");

  auto detected = daemon.get("/api/detect");
  ASSERT_EQ(detected.status, 200) << detected.body;
  const auto result = json_of(detected);
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"compose_path", "containers", "databases", "engine_problem", "found"}));
  // contains() comes first because result is const: operator[] on a missing key of a const object
  // is undefined in nlohmann::json, and && keeps it from being reached.
  EXPECT_TRUE(result.contains("engine_problem") && result["engine_problem"].is_null()) << detected.body;
  // Covers what has no literal list here, such as the objects under containers, whose number
  // depends on the engine.
  expect_sorted_keys(result, "detection");
  EXPECT_EQ(result["compose_path"], compose.string());
  std::vector<std::string> names;
  for (const auto& db : result["databases"]) {
    EXPECT_EQ(keys_of(db), (std::vector<std::string>{"name", "size_mb"}));
    EXPECT_TRUE(db["size_mb"].is_number_unsigned());
    names.push_back(db["name"]);
  }
  // Looks for these five among the names rather than comparing the lists, so further databases on
  // the server do no harm.
  for (const char* want : {"zelv_auth", "zelv_im", "zelv_orv", "zelv_shared", "zelv_integration"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want << ": " << detected.body;
  }
}

// An engine that cannot be asked is said, never answered as "no deployment found".
TEST_F(ApiDetect, AnEngineThatCannotBeAskedIsSaid) {
  test::ApiDaemon daemon({{"DOCKER_HOST", "unix://" + (work_.path() / "no-engine.sock").string()}});
  ASSERT_TRUE(daemon.listening());
  auto unasked = daemon.get("/api/detect");
  // The request itself succeeds; the trouble is carried in engine_problem. found alone would read
  // the same with an engine that runs no deployment.
  ASSERT_EQ(unasked.status, 200) << unasked.body;
  EXPECT_EQ(json_of(unasked)["found"], false);
  EXPECT_EQ(json_of(unasked)["engine_problem"], "Docker is not running. Please start Docker.") << unasked.body;
}

TEST_F(ApiSetupDatabase, SeedFlagsChooseTheSectionsRun) {
  // The seed is expected to report no errors in its sections, and the rows counted at the end are
  // in zelv_orv.service, so the tables are made first.
  test::create_orv_tables(*server_);
  constexpr const char* kBucket = "zelv-releases-api-seed";
  test::CloudFake cloud;
  auto endpoints = cloud.endpoints();
  test::ScopedEnv bucket("ZENTRIX_RELEASE_BUCKET", kBucket);
  ASSERT_TRUE(cloud.install_key("H1"));
  cloud.put_object(kBucket, "jrxml-templates/r.jrxml", "<jasperReport/>");
  test::change_config([&](config::ZentrixConfig& c) { c.zelv_data_path = (work_.path() / "data").string(); });
  test::ApiDaemon daemon(no_engine(base_));
  ASSERT_TRUE(daemon.listening());

  // No body seeds everything, the report keeping its declared key order.
  auto first = daemon.post("/api/seed", "", "");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto report = json_of(first);
  std::vector<std::string> sections;
  for (const auto& s : report["sections"]) {
    // Unlike the alphabetical answers compared above, this one keeps name, created, skipped,
    // errors in that order; sorting it would fail here.
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"name", "created", "skipped", "errors"}));
    EXPECT_TRUE(s["errors"].empty()) << s.dump();
    sections.push_back(s["name"]);
  }
  EXPECT_EQ(sections, (std::vector<std::string>{std::string(seed::kConfigSection), std::string(seed::kRefDataSection),
                                                std::string(seed::kChargeCategorySection),
                                                std::string(seed::kDocumentMasterSection),
                                                std::string(seed::kServiceRowsSection),
                                                std::string(seed::kTemplatesSection)}));
  // Without this a run that seeded nothing would pass the count below with 0 equal to 0.
  EXPECT_GT(report["sections"][0]["created"].get<std::uint64_t>(), 0u);
  auto rows = connect().query("SELECT COUNT(*) FROM zelv_auth.zelv_config");
  ASSERT_TRUE(rows);
  // as_u64() may yield no value, and an empty result does not equal a number, so an unreadable
  // count fails too. Equality also means the table held no rows before this seed.
  EXPECT_EQ(rows->rows.at(0).as_u64(0), report["sections"][0]["created"].get<std::uint64_t>());
  EXPECT_EQ(test::read_text(work_.path() / "data" / "config-data" / "templates" / "r.jrxml"), "<jasperReport/>");

  // db and templates are what the answer must show. A body that cannot be used, by its content
  // type, its syntax, a text for a flag or a repeated key, counts as no body and runs everything.
  // With a usable flag given, a flag left out or null means off: {"db": true} runs no templates,
  // and {"templates": false} runs nothing.
  struct Case {
    const char* what;
    std::string body;
    const char* content_type;
    bool db;
    bool templates;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"empty JSON body", "", "application/json", true, true},
           {"not JSON", "seed please", "application/json", true, true},
           {"another content type", R"({"db":false})", "text/plain", true, true},
           {"db as text", R"({"db":"yes"})", "application/json", true, true},
           {"db given twice", R"({"db":true,"db":false})", "application/json", true, true},
           {"only db", R"({"db":true})", "application/json", true, false},
           {"only templates", R"({"templates":true})", "application/json", false, true},
           {"both", R"({"db":true,"templates":true,"other":1})", "application/json", true, true},
           {"templates false alone", R"({"templates":false})", "application/json", false, false},
           {"both false", R"({"db":false,"templates":false})", "application/json", false, false},
           {"db null counts as left out", R"({"db":null,"templates":true})", "application/json", false, true},
       }) {
    auto r = daemon.post("/api/seed", c.body, c.content_type);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    bool db = false;
    bool templates = false;
    const auto seeded = json_of(r);
    for (const auto& s : seeded["sections"]) {
      db = db || s["name"] == seed::kConfigSection;
      templates = templates || s["name"] == seed::kTemplatesSection;
    }
    EXPECT_EQ(db, c.db) << c.what << ": " << r.body;
    EXPECT_EQ(templates, c.templates) << c.what << ": " << r.body;
    if (!c.db && !c.templates) EXPECT_EQ(r.body, R"({"sections":[]})") << c.what;
  }

  // Here the flag defaults to on: {} and an unreadable body still seed radiology, and only a
  // readable false turns it off.
  struct MasterCase {
    const char* what;
    std::string body;
    bool radiology;
  };
  for (const MasterCase& c : std::initializer_list<MasterCase>{
           {"no body", "", true},
           {"empty object", "{}", true},
           {"unreadable", R"({"radiology":"no"})", true},
           {"radiology off", R"({"radiology":false})", false},
       }) {
    auto r = daemon.post("/api/seed/master-data", c.body);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    if (c.radiology) {
      const auto master = json_of(r);
      ASSERT_EQ(master["sections"].size(), 1u) << c.what << ": " << r.body;
      EXPECT_EQ(master["sections"][0]["name"], seed::kRadiologySection) << c.what;
      EXPECT_TRUE(master["sections"][0]["errors"].empty()) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, R"({"sections":[]})") << c.what;
    }
  }
  auto services = connect().query("SELECT COUNT(*) FROM zelv_orv.service");
  ASSERT_TRUE(services);
  // A count that cannot be read becomes 0 here and fails like an empty table.
  EXPECT_GT(services->rows.at(0).as_u64(0).value_or(0), 0u);
}

}  // namespace
}  // namespace zentrix
