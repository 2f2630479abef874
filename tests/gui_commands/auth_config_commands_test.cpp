// The auth service's configuration table through the real dispatcher: a MariaDB of the
// test's own holds zelv_auth.zelv_config (service key and port), and a loopback stand-in
// of the auth service records what reaches it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "support/auth_service_fake.h"
#include "support/command_call.h"
#include "support/mariadb_server.h"
#include "support/private_netns.h"
#include "support/seed_schema.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

using nlohmann::ordered_json;
using test::command_answer;
using test::error_of;
using test::HttpReply;
using test::invalid_args_answer;

constexpr const char* kKeyNotSet =
    "zelv.service.key is not set in zelv_auth.zelv_config. Run setup or seed the config table first.";

class AuthConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server_ = test::start_auth_database();
    ASSERT_TRUE(server_);
  }
  void set(const std::string& key, const std::string& value) { test::set_auth_config(*server_, key, value); }
  // The service key set and the table's port aimed at `auth`.
  void point_at(const test::AuthServiceFake& auth) {
    set("zelv.service.key", "k-123");
    set("port.auth", std::to_string(auth.port()));
  }

  test::TempBaseDir base_;
  std::unique_ptr<test::MariaDbServer> server_;
};

TEST_F(AuthConfigCommands, ListAsTheServiceSendsIt) {
  test::AuthServiceFake auth("k-123");
  point_at(auth);
  auth.set_list_reply(HttpReply::json(
      200, R"([{"id":7,"configKey":"port.auth","configValue":"8080","category":"ports","unknown":true},
              {"configKey":"feature.x","configValue":null}])"));
  EXPECT_EQ(command_answer("auth_config_list"),
            "ok " + ordered_json::parse(R"([
              {"id":7,"configKey":"port.auth","configValue":"8080","configType":null,"category":"ports","description":null},
              {"id":null,"configKey":"feature.x","configValue":null,"configType":null,"category":null,"description":null}])")
                        .dump());
  EXPECT_EQ(auth.requests().back().header("X-Service-Key"), "k-123");

  auth.set_list_reply(HttpReply::json(200, R"([{"configKey":"a"},{"configValue":"no key"}])"));
  const auto unreadable = command_answer("auth_config_list");
  EXPECT_TRUE(unreadable.starts_with(R"(error "zelv-auth response parse: )")) << unreadable;
  EXPECT_NE(unreadable.find("missing field `configKey`"), std::string::npos) << unreadable;

  auth.set_list_reply(HttpReply::json(503, "{}"));
  EXPECT_EQ(command_answer("auth_config_list"),
            error_of("zelv-auth returned 503 Service Unavailable for /config/zentrix/all"));
}

TEST_F(AuthConfigCommands, UpdateAndDeleteOfOneKey) {
  test::AuthServiceFake auth("k-123");
  point_at(auth);
  struct Case {
    const char* args;
    const char* path;
    const char* body;
  };
  for (const auto& c : {
           Case{R"({"key":" a b/c ","value":" v "})", "/config/zentrix/a%20b%2Fc", R"({"key":"a b/c","value":" v "})"},
           Case{R"({"key":"A-z_0.9~","value":"","configType":"INT","category":"ports"})", "/config/zentrix/A-z_0.9~",
                R"({"key":"A-z_0.9~","value":"","type":"INT","category":"ports"})"},
           Case{R"({"key":"k","value":"v","configType":null})", "/config/zentrix/k", R"({"key":"k","value":"v"})"},
           // Unicode white space around the key goes too (no-break, ideographic, line separator).
           Case{"{\"key\":\"\u00a0\u3000k.u\u2028\",\"value\":\" v\u00a0\"}", "/config/zentrix/k.u",
                "{\"key\":\"k.u\",\"value\":\" v\u00a0\"}"},
           // Dots alone would be taken for steps in the path.
           Case{R"({"key":".","value":"v"})", "/config/zentrix/%2E", R"({"key":".","value":"v"})"},
           Case{R"({"key":"..","value":"v"})", "/config/zentrix/%2E%2E", R"({"key":"..","value":"v"})"},
       }) {
    EXPECT_EQ(command_answer("auth_config_update", c.args), "ok null") << c.args;
    const auto sent = auth.requests().back();
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("X-Service-Key"), "k-123");
  }

  EXPECT_EQ(command_answer("auth_config_delete", R"({"key":" x/y "})"), "ok null");
  EXPECT_EQ(auth.requests().back().method, "DELETE");
  EXPECT_EQ(auth.requests().back().target, "/config/zentrix/x%2Fy");
  EXPECT_EQ(auth.requests().back().body, "");

  auth.set_entry_reply("DELETE", HttpReply::text(404, "no such key"));
  EXPECT_EQ(command_answer("auth_config_delete", R"({"key":"gone"})"),
            error_of("zelv-auth returned 404 Not Found — no such key"));
  auth.set_entry_reply("PUT", HttpReply::text(500, ""));
  EXPECT_EQ(command_answer("auth_config_update", R"({"key":"k","value":"v"})"),
            error_of("zelv-auth returned 500 Internal Server Error — "));

  // A blank key, a missing or ill-typed argument: nothing is sent.
  const auto before = auth.requests().size();
  EXPECT_EQ(command_answer("auth_config_update", R"({"key":" \t ","value":"v"})"), error_of("Config key is required"));
  EXPECT_EQ(command_answer("auth_config_delete", "{\"key\":\"\u00a0\u2003\u3000\"}"), error_of("Config key is required"));
  EXPECT_EQ(command_answer("auth_config_delete", R"({"key":""})"), error_of("Config key is required"));
  EXPECT_EQ(command_answer("auth_config_update", R"({"key":"k"})"),
            invalid_args_answer("value", "auth_config_update", "missing field `value`"));
  EXPECT_EQ(command_answer("auth_config_update", R"({"key":"k","value":"v","category":3})"),
            invalid_args_answer("category", "auth_config_update", "invalid type: integer `3`, expected a string"));
  EXPECT_EQ(auth.requests().size(), before);
}

TEST_F(AuthConfigCommands, NothingIsSentWithoutTheKeyOrToAHostThatIsNoHost) {
  test::AuthServiceFake auth("k-123");
  set("port.auth", std::to_string(auth.port()));
  EXPECT_EQ(command_answer("auth_config_list"), error_of(kKeyNotSet));

  set("zelv.service.key", "k-123");
  for (const char* host : {"evil.example/x?", "a b", "[::1]"}) {
    test::hand_edit_config([&](config::ZentrixConfig& c) { c.mysql_host = host; });
    EXPECT_EQ(command_answer("auth_config_update", R"({"key":"k","value":"v"})"),
              error_of(std::string("mysql_host '") + host + "' is not an IP address or host name"))
        << host;
  }

  // A stored key that a header line cannot carry is refused before anything goes out:
  // its line break would add a header of the table's choosing to the request.
  test::change_config([&](config::ZentrixConfig& c) { server_->configure(c); });
  for (const char* key : {"k-123\r\nX-Admin: 1", "k-123\n", "k\x01"}) {
    set("zelv.service.key", key);
    const std::string refused =
        "zelv.service.key in zelv_auth.zelv_config holds a line break or other control character, which the "
        "X-Service-Key header cannot carry. Set a new key in the table.";
    EXPECT_EQ(command_answer("auth_config_list"), error_of(refused)) << key;
    EXPECT_EQ(command_answer("auth_config_update", R"({"key":"k","value":"v"})"), error_of(refused)) << key;
  }
  EXPECT_TRUE(auth.requests().empty());

  // The database stopped: the key cannot be read, so nothing goes out.
  test::change_config([&](config::ZentrixConfig& c) { server_->configure(c); });
  server_.reset();
  EXPECT_EQ(command_answer("auth_config_list"), error_of(kKeyNotSet));
  EXPECT_EQ(command_answer("auth_config_update", R"({"key":"k","value":"v"})"), error_of(kKeyNotSet));
  EXPECT_EQ(command_answer("auth_config_delete", R"({"key":"k"})"), error_of(kKeyNotSet));
  EXPECT_TRUE(auth.requests().empty());
}

// Without port.auth the requests go to 8080 of the database host: in a network namespace
// of the test's own, where the stand-in can listen there (the database is started inside
// it, once its loopback interface is up).
TEST(AuthConfigDefaultPort, RequestsGoTo8080) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  auto server = test::start_auth_database();
  ASSERT_TRUE(server);
  server->exec("INSERT INTO zelv_auth.zelv_config (config_key, config_value) VALUES ('zelv.service.key', 'k-123')");
  test::AuthServiceFake auth("k-123", 8080);
  EXPECT_EQ(command_answer("auth_config_delete", R"({"key":"k"})"), "ok null");
  EXPECT_EQ(auth.count("DELETE", "/config/zentrix/k"), 1u);
}

}  // namespace
}  // namespace zentrix
