// The configuration, backup-schedule, settings-pull and service-token routes in the real
// daemon over loopback HTTP, with the cloud fake for the hospital record and the token
// exchange, and a network namespace of its own for a peer that is not loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "support/api_daemon.h"
#include "support/child_process.h"
#include "support/cloud_fake.h"
#include "support/daemon_process.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/raw_http.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

namespace fs = std::filesystem;
using test::json_of;
using Json = nlohmann::ordered_json;

const std::string kDataRejection = "Failed to deserialize the JSON body into the target type: ";

TEST(ApiConfig, SecretsAreMaskedAndABodyChangesOnlyWhatItGives) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.mysql_password = "db-secret-pw";
    c.server_ip = "10.0.0.5";
  });
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  // The daemon's own key, set after it started: it runs with none, the file holds one.
  test::change_config([](config::ZentrixConfig& c) { c.daemon->api_key = "api-secret-key"; });
  daemon.forbid("db-secret-pw");
  daemon.forbid("api-secret-key");

  auto got = daemon.get("/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header("content-type"), "application/json");
  Json shown = json_of(got);
  EXPECT_EQ(shown["mysql_password"], "********");
  EXPECT_EQ(shown["daemon"]["api_key"], "********");
  EXPECT_EQ(shown["hospital_code"], "H1");
  EXPECT_EQ(shown, [] {
    Json j = config::config_to_json(config::load_config().value());
    j["mysql_password"] = "********";
    j["daemon"]["api_key"] = "********";
    return j;
  }());

  // What GET showed, sent back with one change: the secrets stay as stored.
  const auto before = config::load_config().value();
  shown["server_ip"] = "10.0.0.6";
  auto put = daemon.put("/api/config", shown.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  // The key saved after the daemon's start waits for its restart, and the answer says so.
  const Json answer = json_of(put);
  EXPECT_EQ(answer["ok"], true) << put.body;
  EXPECT_EQ(answer["daemon_restart_required"], true) << put.body;
  auto after = config::load_config().value();
  auto want = before;
  want.server_ip = "10.0.0.6";
  EXPECT_EQ(after, want);

  // Nothing given: nothing changes. A key the configuration does not have is refused by
  // name, never answered as saved.
  const std::string stored = test::config_file_text();
  for (const auto& [body, status] : std::initializer_list<std::pair<const char*, int>>{
           {"{}", 200}, {R"({"no_such_setting": true})", 422}}) {
    auto r = daemon.put("/api/config", body);
    EXPECT_EQ(r.status, status) << body << ": " << r.body;
    EXPECT_EQ(test::config_file_text(), stored) << body;
  }

  // Refused bodies name what is wrong and leave the file byte for byte.
  struct Refused {
    const char* what;
    std::string body;
    const char* content_type;
    int status;
    std::string text;
  };
  for (const Refused& c : std::initializer_list<Refused>{
           {"plain text", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           {"not JSON", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
           {"port as text", R"({"mysql_port":"x"})", "application/json", 422,
            kDataRejection + "invalid type: string, expected u16 (in `mysql_port`)"},
           {"flag that runs a command",
            R"({"performance":{"services":{"zelv-orv":{"extra_flags":["-XX:OnError=sh -c id"]}}}})", "application/json",
            422,
            "Validation failed: `performance.services.zelv-orv.extra_flags` `-XX:OnError=sh -c id` is not allowed"},
           {"a misspelt service would drop every other one's memory settings",
            R"({"performance":{"services":{"zelv-orb":{}}}})", "application/json", 422,
            "Validation failed: unknown service `zelv-orb` in `services`, expected one of "},
           {"line break", R"({"server_ip":"10.0.0.7\nzelv.extra=1"})", "application/json", 422,
            "Validation failed: `server_ip` holds a control character or line break"},
           {"escape", R"({"mysql_user":"zelv\u001b[2J"})", "application/json", 422,
            "Validation failed: `mysql_user` holds a control character or line break"},
           {"option as host", R"({"mysql_host":"--init-command=x"})", "application/json", 422,
            "Validation failed: `mysql_host` is not a host name or an IP address"},
           {"a shell's file as the compose file", R"({"docker_compose_path":"/root/.bashrc"})", "application/json",
            422, "Validation failed: `docker_compose_path` lies in the system folder /root"},
           {"the root folder for logs", R"({"native_logs_dir":"/"})", "application/json", 422,
            "Validation failed: `native_logs_dir` is the root folder"},
           {"a data folder up and out", R"({"zelv_data_path":"../../etc"})", "application/json", 422,
            "Validation failed: `zelv_data_path` is not an absolute path"},
           {"the key dropped", R"({"daemon":null})", "application/json", 422,
            "Validation failed: `daemon.api_key` cannot be removed"},
           {"the key emptied", R"({"daemon":{"api_key":""}})", "application/json", 422,
            "Validation failed: `daemon.api_key` cannot be removed"},
           {"secret in a wrong type is not quoted", R"({"mysql_password":12345})", "application/json", 422,
            kDataRejection + "invalid type: integer, expected a string (in `mysql_password`)"},
       }) {
    auto r = daemon.put("/api/config", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.what;
    EXPECT_EQ(test::config_file_text(), stored) << c.what;
  }
}

TEST(ApiConfig, WithoutAFileTheDefaultsAreShown) {
  test::TempBaseDir base;
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  fs::remove(config::config_path());
  auto got = daemon.get("/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json_of(got), config::config_to_json(config::default_config()));
  EXPECT_FALSE(fs::exists(config::config_path()));
}

TEST(ApiSchedule, AScheduleChangeKeepsWhatTheBodyLeavesOut) {
  test::TempBaseDir base;
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  // A configuration without a daemon section: the defaults are shown and nothing written.
  test::change_config([](config::ZentrixConfig& c) { c.daemon.reset(); });
  const std::string without = test::config_file_text();
  auto shown = daemon.get("/api/backup/schedule");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, R"({"enabled":true,"interval_hours":24,"backup_type":"full","backup_time":"02:00"})");
  EXPECT_EQ(test::config_file_text(), without);

  for (const std::string body : {R"({"interval_hours":-1})", R"({"interval_hours":"6"})",
                                 R"({"interval_hours":4294967296})", R"({"enabled":1})",
                                 R"({"backup_type":"a","backup_type":"b"})",
                                 // Refused by the settings check, by the key's name.
                                 R"({"backup_type":"full\nforged"})", R"({"backup_type":"weekly"})"}) {
    auto r = daemon.put("/api/backup/schedule", body);
    EXPECT_EQ(r.status, 422) << body << ": " << r.body;
    EXPECT_EQ(r.body.find("forged"), std::string::npos) << r.body;
    EXPECT_EQ(test::config_file_text(), without) << body;
  }

  // Only interval_hours: the section is created with its defaults around it.
  auto six = daemon.put("/api/backup/schedule", R"({"interval_hours":6,"other":1})");
  ASSERT_EQ(six.status, 200) << six.body;
  EXPECT_EQ(six.body, R"({"enabled":true,"interval_hours":6,"backup_type":"full","backup_time":"02:00"})");
  auto stored = config::load_config().value();
  ASSERT_TRUE(stored.daemon);
  EXPECT_EQ(stored.daemon->port, 9090);
  EXPECT_EQ(stored.daemon->api_key, "");
  EXPECT_EQ(stored.daemon->telemetry_interval_minutes, 15u);

  struct Step {
    const char* body;
    const char* answer;
  };
  for (const Step& s : std::initializer_list<Step>{
           {R"({"backup_type":"partial","enabled":null})",
            R"({"enabled":true,"interval_hours":6,"backup_type":"partial","backup_time":"02:00"})"},
           {R"({"interval_hours":0,"enabled":false})",
            R"({"enabled":false,"interval_hours":0,"backup_type":"partial","backup_time":"02:00"})"},
           {R"({"backup_time":"05:00"})",
            R"({"enabled":false,"interval_hours":0,"backup_type":"partial","backup_time":"02:00"})"},
           {"{}", R"({"enabled":false,"interval_hours":0,"backup_type":"partial","backup_time":"02:00"})"},
       }) {
    auto r = daemon.put("/api/backup/schedule", s.body);
    ASSERT_EQ(r.status, 200) << s.body << ": " << r.body;
    EXPECT_EQ(r.body, s.answer) << s.body;
    EXPECT_EQ(daemon.get("/api/backup/schedule").body, s.answer) << s.body;
  }
  EXPECT_EQ(config::load_config().value().daemon->port, 9090);
}

TEST(ApiPull, TheHospitalsIdentityIsReadAndNothingIsWritten) {
  test::TempBaseDir base;
  test::CloudFake cloud;
  const auto endpoints = cloud.endpoints();
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());

  auto none = daemon.post("/api/pull");
  EXPECT_EQ(none.status, 412);
  EXPECT_EQ(none.body, "Hospital code not configured");
  EXPECT_TRUE(cloud.requests().empty());

  ASSERT_TRUE(cloud.install_key("H1"));
  auto missing = daemon.post("/api/pull");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "Failed to read data from cloud. Try again.");

  cloud.put_document("hospital/H1", {{"name", {{"stringValue", "City Hospital"}}},
                                     {"city", {{"stringValue", " Pune "}}},
                                     {"email", {{"integerValue", "3"}}},
                                     {"deployment_mode", {{"stringValue", "native"}}},
                                     {"serverIp", {{"stringValue", "10.9.9.9"}}},
                                     {"dataLocation", {{"stringValue", "/srv/data"}}}});
  const std::string before = test::config_file_text();
  // No body, or any body: the route reads none.
  for (const std::string body : {"", "not json"}) {
    auto pulled = daemon.post("/api/pull", body, "");
    ASSERT_EQ(pulled.status, 200) << pulled.body;
    EXPECT_EQ(pulled.body,
              R"({"hospital_info":{"name":"City Hospital","short_name":null,"city":" Pune ","email":null}})");
  }
  EXPECT_EQ(test::config_file_text(), before);
}

// --- service tokens ------------------------------------------------------------------

class ApiToken : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints_ = cloud_.endpoints();
    daemon_.emplace();
    ASSERT_TRUE(daemon_->listening());
    const auto key = nlohmann::json::parse(cloud_.service_account_key());
    const std::string private_key = key["private_key"];
    daemon_->forbid(private_key.substr(private_key.find('\n') + 1, 40));
  }

  test::RawHttpAnswer token(const std::string& body) { return daemon_->post("/api/gcp/token", body); }

  test::TempBaseDir base_;
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  std::optional<test::ApiDaemon> daemon_;
};

// The key is stored without a hospital code: the daemon's own jobs then ask the cloud
// nothing, and every exchange the fake sees is a route's.
TEST_F(ApiToken, EachServiceGetsAFreshTokenOfItsScope) {
  ASSERT_TRUE(cloud_.install_key(""));
  struct Case {
    const char* body;
    const char* scope;
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::string> tokens;
  for (const Case& c : std::initializer_list<Case>{
           {R"({"service":"zelv-pacs"})", "https://www.googleapis.com/auth/cloud-platform"},
           {R"({"service":"zelv-realtime","other":1})", "https://www.googleapis.com/auth/cloud-platform"},
           {R"({"service":"zelv-comm"})", "https://www.googleapis.com/auth/userinfo.email"},
           {R"(["zelv-pacs"])", "https://www.googleapis.com/auth/cloud-platform"},
           {R"({"service":"zelv-pacs"})", "https://www.googleapis.com/auth/cloud-platform"},
       }) {
    const auto before = cloud_.token_scopes().size();
    auto r = token(c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    const Json answer = json_of(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "expires_at", "token_type"}));
    EXPECT_EQ(answer["token_type"], "Bearer");
    EXPECT_GT(answer["expires_at"].get<std::int64_t>(), now);
    EXPECT_LE(answer["expires_at"].get<std::int64_t>(), now + 3600 + 120);
    tokens.push_back(answer["access_token"]);
    // One exchange per request, never a cached token.
    ASSERT_EQ(cloud_.token_scopes().size(), before + 1) << c.body;
    EXPECT_EQ(cloud_.token_scopes().back(), c.scope) << c.body;
  }
  EXPECT_NE(tokens.front(), tokens.back());

  // A request from another loopback address is this machine's too.
  const std::string raw = "POST /api/gcp/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: 23\r\n\r\n{\"service\":\"zelv-comm\"}";
  auto other = test::http_exchange("127.0.0.2", daemon_->port(), raw);
  EXPECT_EQ(other.status, 200) << other.body;

  // Neither the tokens nor the signed assertions reach the daemon's log.
  const std::string log = daemon_->log();
  for (const auto& t : tokens) EXPECT_EQ(log.find(t), std::string::npos);
  EXPECT_EQ(log.find("ya29."), std::string::npos);
  for (const auto& exchange : cloud_.requests_to("/token")) {
    const auto at = exchange.body.find("assertion=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(exchange.body.substr(at + 10, 60)), std::string::npos);
  }
}

TEST_F(ApiToken, RefusalsAndFailuresSayWhy) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string text;
  };
  const auto key_stored = [&] { ASSERT_TRUE(cloud_.install_key("")); };
  for (const Case& c : std::initializer_list<Case>{
           // The name is checked before the configuration: no credentials is not the answer.
           {"unknown, no credentials", [] {}, R"({"service":"zelv-orv"})", 400, "unknown service 'zelv-orv'"},
           {"names are exact", [] {}, R"({"service":"ZELV-PACS"})", 400, "unknown service 'ZELV-PACS'"},
           {"no credentials", [] {}, R"({"service":"zelv-pacs"})", 412, "No cloud credentials configured."},
           {"no service", [] {}, R"({"other":"zelv-pacs"})", 422, kDataRejection + "missing field `service`"},
           {"not JSON", [] {}, "zelv-pacs", 400, "Failed to parse the request body as JSON: "},
           {"a stored key that is no key", [&] { ASSERT_TRUE(cloud_.install_key("", "-----BEGIN PRIVATE KEY-----")); },
            R"({"service":"zelv-pacs"})", 500, "Cloud authentication failed. Check credentials in Settings."},
           // The reason goes to the log, not to the service.
           {"the key file is missing",
            [&] {
              key_stored();
              fs::remove(*config::load_config().value().gcs_credentials_path);
            },
            R"({"service":"zelv-pacs"})", 500, "Cloud authentication failed. Check credentials in Settings."},
           {"a key file saved on another machine",
            [&] {
              key_stored();
              test::write_text(*config::load_config().value().gcs_credentials_path, std::string(96, '\x5a'));
            },
            R"({"service":"zelv-pacs"})", 500, "Cloud authentication failed. Check credentials in Settings."},
           {"the token endpoint fails",
            [&] {
              key_stored();
              cloud_.inject(test::CloudFault::fail("POST", "/token", 500, R"({"error":"internal"})"));
            },
            R"({"service":"zelv-pacs"})", 500, "Failed to mint token: token endpoint answered 500"},
       }) {
    c.arrange();
    auto r = token(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << c.what;
  }
  const auto plain = daemon_->post("/api/gcp/token", R"({"service":"zelv-pacs"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  const std::string log = daemon_->log();
  EXPECT_NE(log.find("Token for zelv-pacs: the stored key cannot be used: File operation failed: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Token for zelv-pacs: the stored key cannot be used: Unexpected error: "), std::string::npos) << log;
}

// Once a key is configured the token route needs it from every peer: a local user who does
// not hold the key gets no token, and a peer elsewhere gets none even with it. Each door is
// tried by nobody, the unprivileged user on this machine.
TEST(ApiTokenNetwork, OnlyAHolderOfTheKeyOnThisMachineGetsAToken) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root (to become another user)");
  constexpr const char* kLan = "10.77.0.1";
  ASSERT_EQ(test::add_loopback_address(std::string(kLan) + "/32"), "");
  test::TempBaseDir base;
  test::CloudFake cloud;
  const auto endpoints = cloud.endpoints();
  ASSERT_TRUE(cloud.install_key(""));
  const std::uint16_t port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.daemon = config::default_daemon_config();
    c.daemon->port = port;
    c.daemon->api_key = "net-key";
    c.telemetry_enabled = false;
  });
  test::DaemonProcess daemon(base.path(), {{"ZENTRIX_RUNTIME_DIR", (base.path() / "run").string()},
                                           {"DOCKER_HOST", "unix://" + (base.path() / "no-docker.sock").string()}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  const auto request = [](const std::string& host, const std::string& extra) {
    return "POST /api/gcp/token HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: 23\r\n\r\n{\"service\":\"zelv-pacs\"}";
  };
  struct Case {
    const char* what;
    const char* address;  // where the request goes (and so where it comes from)
    std::string raw;
    int status;
    const char* body;  // nullptr: any
    bool token;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"loopback without the key", "127.0.0.1", request("127.0.0.1", ""), 401, nullptr, false},
           {"another loopback address without the key", "127.0.0.2", request("localhost", ""), 401, nullptr, false},
           {"loopback with a wrong key", "127.0.0.1", request("127.0.0.1", "X-API-Key: net-kez\r\n"), 401, nullptr,
            false},
           {"loopback with an empty key", "127.0.0.1", request("127.0.0.1", "X-API-Key: \r\n"), 401, nullptr, false},
           {"the LAN without the key", kLan, request(kLan, ""), 401, nullptr, false},
           {"the LAN with the key", kLan, request(kLan, "X-API-Key: net-key\r\n"), 403,
            "token endpoint is loopback-only", false},
           {"loopback with the key", "127.0.0.1", request("127.0.0.1", "X-API-Key: net-key\r\n"), 200, nullptr, true},
       }) {
    const int issued = cloud.tokens_issued();
    const int answered = test::run_as_nobody([&] {
      const auto answer = test::http_exchange(c.address, port, c.raw);
      if (answer.status != c.status) return 1;
      if (c.body != nullptr && answer.body != c.body) return 2;
      return answer.body.find("access_token") != std::string::npos ? 3 : 4;
    });
    EXPECT_EQ(answered, c.token ? 3 : 4) << c.what;
    EXPECT_EQ(cloud.tokens_issued(), issued + (c.token ? 1 : 0)) << c.what;
  }
}

}  // namespace
}  // namespace zentrix
