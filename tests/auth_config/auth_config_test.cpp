/*
 * Checks how the client side of the auth service works out its address and key, and what it does
 * with whatever answers on that port. The first group of tests feeds plain values to the parsing,
 * encoding and URL functions. The second group runs against a real MariaDB server: a test writes
 * rows to the config table, and the next call reads them again, so the order of writes and calls
 * decides each result. Where requests matter, port.auth must first point at a fake service, whose
 * recorded requests show what was sent.
 */
#include "auth_config/auth_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/url_text.h"
#include "config/store.h"
#include "os/paths.h"
#include "os/process.h"
#include "support/child_process.h"
#include "support/auth_service_fake.h"
#include "support/mariadb_server.h"
#include "support/ports.h"
#include "support/seed_schema.h"
#include "support/test_env.h"

namespace zentrix::auth_config {
namespace {

TEST(AuthConfigValues, PortFromTheTableOrTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  // Surrounding whitespace is dropped, then the whole text has to be a number that fits a port.
  // "80x" therefore gives 8080 rather than 80, and 70000, above the 16-bit limit of 65535, also
  // falls back to 8080.
  for (const Case& c : {Case{" 8085 ", 8085}, Case{"\t8090\n", 8090}, Case{"8080", 8080}, Case{"junk", 8080},
                        Case{"80x", 8080}, Case{"70000", 8080}, Case{"-1", 8080}, Case{"", 8080},
                        Case{std::nullopt, 8080}}) {
    EXPECT_EQ(auth_port_from_value(c.value), c.port) << c.value.value_or("<absent>");
  }
}

TEST(AuthConfigValues, KeysArePercentEncodedForThePath) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Encoding goes byte by byte, so the two UTF-8 bytes of one accented letter become two escapes.
  // The slash in "../x" is escaped while the dots stay, which keeps a key within a single path
  // segment.
  for (const Case& c : {Case{"jwt.secret", "jwt.secret"}, Case{"a b", "a%20b"}, Case{"a/b", "a%2Fb"},
                        Case{"A-z_0.9~", "A-z_0.9~"}, Case{"../x", "..%2Fx"}, Case{"k?x=1&y#", "k%3Fx%3D1%26y%23"},
                        Case{"\xC3\xA9", "%C3%A9"}}) {
    EXPECT_EQ(base::percent_encode(c.in), c.out) << c.in;
  }
}

TEST(AuthConfigValues, EntriesReadAsTheServiceListsThem) {
  auto list = auth_config_entries_from_json_text(
      R"([{"id":7,"configKey":"port.auth","configValue":"8080","configType":"INT","category":"ports","description":null,"extra":1},
          {"configKey":"feature.waiverText"}])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The unknown "extra" member is ignored, and an explicit null description reads as no value.
  EXPECT_EQ((*list)[0], (AuthConfigEntry{7, "port.auth", "8080", "INT", "ports", std::nullopt}));
  // Members absent from the input are written back as null. The comparison is on text, so the
  // order of the members counts too.
  EXPECT_EQ(auth_config_entry_to_json((*list)[1]).dump(),
            R"({"id":null,"configKey":"feature.waiverText","configValue":null,"configType":null,"category":null,"description":null})");

  // One entry without configKey fails the whole list, even though the entry before it is complete.
  auto missing = auth_config_entries_from_json_text(R"([{"configKey":"a"},{"configValue":"x"}])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `configKey`"), std::string::npos) << missing.error();
}

// Only loopback hosts here: the port is read from the database on that host first.
TEST(AuthConfigValues, BaseUrlHostIsAnAddressOrAName) {
  config::ZentrixConfig config;
  config.mysql_port = test::free_tcp_port();  // no database there: the default port
  struct Case {
    const char* host;
    // Holds either the URL or the error text, so a single comparison covers both outcomes.
    std::expected<std::string, std::string> url;
  };
  // An empty host means loopback. An IPv6 address gains brackets, because its colons would
  // otherwise run into the port; one that already has brackets, or carries a zone such as %eth0,
  // is refused.
  for (const Case& c : {
           Case{"", "http://127.0.0.1:8080"},
           Case{"127.0.0.1", "http://127.0.0.1:8080"},
           Case{"::1", "http://[::1]:8080"},
           Case{"db/x", std::unexpected("mysql_host 'db/x' is not an IP address or host name")},
           Case{"a@b", std::unexpected("mysql_host 'a@b' is not an IP address or host name")},
           Case{"[::1]", std::unexpected("mysql_host '[::1]' is not an IP address or host name")},
           Case{"fe80::1%eth0", std::unexpected("mysql_host 'fe80::1%eth0' is not an IP address or host name")},
       }) {
    config.mysql_host = c.host;
    EXPECT_EQ(auth_base_url(config), c.url) << c.host;
  }
  for (const char* name : {"db-1.hospital.lan", "db", "db."}) EXPECT_TRUE(base::is_host_name(name)) << name;
  // The empty name is refused here, although auth_base_url accepts an empty mysql_host.
  for (const char* name : {"-db", "db..lan", "d_b", ""}) EXPECT_FALSE(base::is_host_name(name)) << name;
}

// A MariaDB server with the auth service's table, and the configuration pointed at it.
class AuthConfigTable : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so the tests can dereference
  // server_ without checking it.
  void SetUp() override {
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
    server_ = test::start_auth_database();
    ASSERT_TRUE(server_);
  }
  void set(const std::string& key, const std::string& value) { test::set_auth_config(*server_, key, value); }
  config::ZentrixConfig cfg() const { return config::load_config().value(); }

  // Declared before server_, so it is destroyed after it: the server goes first, then the base
  // directory.
  test::TempBaseDir base_;
  std::unique_ptr<test::MariaDbServer> server_;
};

TEST_F(AuthConfigTable, ServiceKeyAndBaseUrl) {
  EXPECT_EQ(read_service_key(cfg()).error(),
            "zelv.service.key is not set in zelv_auth.zelv_config. Run setup or seed the config table first.");
  // Inserted directly because set() takes a string and cannot express NULL. A NULL value reports
  // the same error as a missing row, while an empty string has its own.
  server_->exec("INSERT INTO zelv_auth.zelv_config (config_key, config_value) VALUES ('zelv.service.key', NULL)");
  EXPECT_EQ(read_service_key(cfg()).error(),
            "zelv.service.key is not set in zelv_auth.zelv_config. Run setup or seed the config table first.");
  set("zelv.service.key", "");
  EXPECT_EQ(read_service_key(cfg()).error(), "zelv.service.key is empty in zelv_auth.zelv_config");
  set("zelv.service.key", "k-123");
  EXPECT_EQ(read_service_key(cfg()).value_or(""), "k-123");

  EXPECT_EQ(auth_base_url(cfg()), "http://127.0.0.1:8080");
  set("port.auth", " 8085 ");
  EXPECT_EQ(auth_base_url(cfg()), "http://127.0.0.1:8085");

  // The service runs beside the database; without a host named, that is this machine.
  auto no_host = cfg();
  no_host.mysql_host = "";
  EXPECT_EQ(auth_base_url(no_host), "http://127.0.0.1:8085");
}

TEST_F(AuthConfigTable, RefreshSendsTheServiceKey) {
  test::AuthServiceFake auth("k-123");
  set("port.auth", std::to_string(auth.port()));

  EXPECT_EQ(auth_config_refresh().error(),
            "zelv.service.key is not set in zelv_auth.zelv_config. Run setup or seed the config table first.");
  // The missing key has to stop the call before anything is sent.
  EXPECT_TRUE(auth.requests().empty());

  set("zelv.service.key", "k-123");
  EXPECT_TRUE(auth_config_refresh());
  ASSERT_EQ(auth.count("POST", "/config/zentrix/refresh"), 1u);
  EXPECT_EQ(auth.requests().back().header("X-Service-Key"), "k-123");

  set("zelv.service.key", "stale-key");
  // The fake expects "k-123", so the changed row makes it answer 401, and the error carries both
  // the status and the response body.
  EXPECT_EQ(auth_config_refresh().error(), R"(zelv-auth returned 401 Unauthorized — {"error":"invalid service key"})");

  const std::uint16_t closed = test::free_tcp_port();
  set("port.auth", std::to_string(closed));
  const auto unreachable = auth_config_refresh();
  ASSERT_FALSE(unreachable);
  // Only the start of the message is fixed; the reason after the last colon is left open.
  const std::string head = "Could not reach zelv-auth at http://127.0.0.1:" + std::to_string(closed) + ": ";
  EXPECT_TRUE(unreachable.error().starts_with(head)) << unreachable.error();
}

// Another user's program on the auth port while the service is down, answering 200 to
// everything: no door sends it the service key (it hears nothing at all), none believes it,
// and each names who holds the port. The program's own user's service on the same port
// is served as before.
TEST_F(AuthConfigTable, AnotherUsersServerOnTheAuthPortIsSentNoKey) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root, to run the attacker as another user");
  set("zelv.service.key", "k-123");
  const std::uint16_t port = test::free_tcp_port();
  set("port.auth", std::to_string(port));
  struct Door {
    const char* name;
    std::function<std::optional<std::string>()> call;  // the failure, none when done
  };
  // The calls return different result types; reducing each to an optional error lets them share
  // one table.
  const auto failure = [](const auto& result) { return result ? std::nullopt : std::optional(result.error()); };
  const std::vector<Door> doors = {
      {"refresh", [&] { return failure(auth_config_refresh()); }},
      {"list", [&] { return failure(auth_config_list()); }},
      {"update", [&] { return failure(auth_config_update("jwt.secret", "v", std::nullopt, std::nullopt)); }},
      {"delete", [&] { return failure(auth_config_delete("jwt.secret")); }},
  };
  // The other user's server gets the write end, and the read end is made non-blocking so that
  // reading an empty pipe cannot hang the test.
  int heard[2];
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  {
    auto server = test::server_as_user(port, test::kNobody, "[]", heard[1]);
    ASSERT_TRUE(server.started());
    ::fcntl(heard[0], F_SETFL, O_NONBLOCK);
    for (const auto& door : doors) {
      SCOPED_TRACE(door.name);
      const auto failed = door.call();
      ASSERT_TRUE(failed) << "believed another user's program";
      EXPECT_THAT(*failed, testing::AllOf(testing::StartsWith("Another program holds port " + std::to_string(port) +
                                                               " ("),
                                          testing::EndsWith(" of user nobody): it is not zelv-auth, and was sent nothing")));
    }
    // The server must be killed and reaped before its port can be bound again below.
    server.signal(SIGKILL);
    (void)server.wait();
  }
  ::close(heard[1]);
  // Read only after the server is gone and this process has closed its own write end, so nothing
  // more can arrive.
  EXPECT_EQ(test::drain_pipe(heard[0]), "");
  ::close(heard[0]);

  test::AuthServiceFake genuine("k-123", port);
  for (const auto& door : doors) EXPECT_EQ(door.call(), std::nullopt) << door.name;
  // Exactly one request per door, so a door that succeeded without contacting the service would
  // show up here.
  EXPECT_EQ(genuine.requests().size(), doors.size());
}

}  // namespace
}  // namespace zentrix::auth_config
