// Detection of an existing deployment against the real engine and the real MariaDB.

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "clients/mysql_client.h"
#include "config/config.h"
#include "config/store.h"
#include "services/detection.h"
#include "support/docker_peer.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

using test::ScopedEnv;

// Callers must have checked that the peer is there first: the optionals are dereferenced as they
// are, so all four variables have to be set.
clients::MySqlOptions peer_mysql() {
  clients::MySqlOptions o;
  o.host = *test::peer_env("ZENTRIX_TEST_MYSQL_HOST");
  o.port = static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT")));
  o.user = *test::peer_env("ZENTRIX_TEST_MYSQL_USER");
  o.password = *test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD");
  return o;
}

// Schemas made for one test and dropped after it.
struct Schemas {
  clients::MySqlConnection conn;
  std::vector<std::string> names;
  // The destructor body runs before the members are destroyed, so conn is still open here. Results
  // are dropped because a clean-up that fails should not fail the test.
  ~Schemas() {
    for (const auto& n : names) (void)conn.execute("DROP DATABASE IF EXISTS " + clients::quote_identifier(n));
  }
  void create(const std::string& name, bool with_data) {
    // Noted before the database is created, so a failure in any later step still gets it dropped;
    // IF EXISTS covers the case where it was not made.
    names.push_back(name);
    const std::string q = clients::quote_identifier(name);
    // A fatal assertion returns from this function only. The calling test goes on and notices
    // through its own checks.
    ASSERT_TRUE(conn.execute("CREATE DATABASE " + q));
    if (!with_data) return;
    ASSERT_TRUE(conn.execute("CREATE TABLE " + q + ".blob_rows (id INT PRIMARY KEY, b LONGBLOB) ENGINE=InnoDB"));
    // About 3 MiB, so that the size reads as a whole number of MiB above zero.
    for (int i = 0; i < 3; ++i) {
      // Each row holds 1100 * 1024 = 1,126,400 bytes, so three rows come to about 3.2 MiB, well
      // clear of rounding down to zero.
      ASSERT_TRUE(conn.execute("INSERT INTO " + q + ".blob_rows VALUES (?, ?)",
                               {std::int64_t{i}, std::string(1100 * 1024, static_cast<char>('a' + i))}));
    }
    // The sizes the server reports for InnoDB tables come from statistics that can lag behind the
    // inserts; this brings them up to date before detection reads them.
    ASSERT_TRUE(conn.execute("ANALYZE TABLE " + q + ".blob_rows"));
  }
};

// The pointer leads into r.databases, so it is valid only as long as that result lives and is not
// changed. A name that is not listed gives nullptr.
const DatabaseInfo* database(const DetectionResult& r, const std::string& name) {
  for (const auto& d : r.databases) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Starts from a default configuration each time, so a call replaces the earlier file as a whole.
// The password is a parameter of its own so that a test can give an empty or a wrong one for the
// same server.
void write_mysql_config(const std::string& password, const std::string& compose_path = {}) {
  auto o = peer_mysql();
  config::ZentrixConfig cfg;
  cfg.mysql_host = o.host;
  cfg.mysql_port = o.port;
  cfg.mysql_user = o.user;
  cfg.mysql_password = password;
  cfg.docker_compose_path = compose_path;
  ASSERT_TRUE(config::write_config(cfg));
}

TEST(Detection, FindsContainersComposeFileAndDatabases) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  test::TempBaseDir base;
  test::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  const std::string u = test::unique_name();
  test::ScopedImageTag pacs("local/zelv-pacs-" + u);
  test::ContainerJanitor janitor;
  const std::string known = janitor.add(u + "-pacs"), stranger = janitor.add(u + "-other");
  // Created but not started, which is enough: the container is expected with status "created" and
  // counts as part of a deployment.
  test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", known, pacs.ref(), "true"});
  test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", stranger,
                   test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1"), "true"});

  auto conn = clients::MySqlConnection::connect(peer_mysql());
  ASSERT_TRUE(conn) << conn.error().to_string();
  Schemas schemas{std::move(*conn), {}};
  // The unique part keeps parallel runs apart, and the prefix decides what is found: the two zelv_
  // schemas are expected in the answer, the other_ one is not.
  const std::string filled = "zelv_" + u + "_filled", empty = "zelv_" + u + "_empty", foreign = "other_" + u;
  schemas.create(filled, true);
  schemas.create(empty, false);
  schemas.create(foreign, false);

  test::write_text(home / "docker" / "docker-compose.yaml", "services: {}\n");
  // Both this file and the one above are valid finds; this one is expected because its place comes
  // earlier in the search order.
  test::write_text(home / "zelv" / "docker-compose.yml", "services: {}\n");
  // A folder at a place searched before it is no compose file.
  std::filesystem::create_directories(home / "zelv" / "docker" / "docker-compose.yml");
  write_mysql_config(*test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"));

  auto result = detect_existing_deployment();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->found);
  bool saw_known = false;
  for (const auto& c : result->containers) {
    // The engine may hold containers of other tests, so the loop checks only the two made here
    // instead of the whole list.
    EXPECT_NE(c.name, stranger);
    if (c.name == known) {
      saw_known = true;
      EXPECT_EQ(c.image, pacs.ref());
      EXPECT_EQ(c.status, "created");
    }
  }
  EXPECT_TRUE(saw_known);

  // The five fixed places are searched before those below HOME. On a machine that has a compose
  // file in one of them that file would win, so the path is compared only when all five are free.
  bool fixed_place_taken = false;
  for (const char* p : {"/opt/zelv/docker-compose.yml", "/opt/zelv/docker-compose.yaml",
                        "/home/zelv/docker/docker-compose.yml", "/home/zelv/docker/docker-compose.yaml",
                        "/home/zelv/docker-compose.yml"}) {
    fixed_place_taken = fixed_place_taken || std::filesystem::exists(p);
  }
  if (!fixed_place_taken) {
    EXPECT_EQ(result->compose_path, (home / "zelv" / "docker-compose.yml").string());
  }

  const DatabaseInfo* f = database(*result, filled);
  ASSERT_NE(f, nullptr);
  EXPECT_GE(f->size_mb, 1u);
  const DatabaseInfo* e = database(*result, empty);
  ASSERT_NE(e, nullptr);
  // A schema without tables is still listed, with size zero, rather than left out.
  EXPECT_EQ(e->size_mb, 0u);
  EXPECT_EQ(database(*result, foreign), nullptr);

  const auto j = detection_result_to_json(*result);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is not alphabetical, so this also checks that the JSON keeps the order in which the
  // fields were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "containers", "compose_path", "databases", "engine_problem"}));
  EXPECT_TRUE(j.contains("engine_problem") && j["engine_problem"].is_null());

  // Without a password no connection is tried: no databases, the rest as before.
  write_mysql_config("");
  auto no_password = detect_existing_deployment();
  ASSERT_TRUE(no_password);
  EXPECT_TRUE(no_password->databases.empty());
  // Still found, since the container and the compose file do not depend on the database.
  EXPECT_TRUE(no_password->found);

  // A wrong password narrows the answer instead of failing it.
  write_mysql_config("wrong-password");
  auto refused = detect_existing_deployment();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->databases.empty());
}

// The engine that could not be asked is said in the answer: the page and the API tell it
// from "nothing found".
TEST(Detection, EngineDownSaysTheEngineCouldNotBeAsked) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  test::TempBaseDir base;
  test::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  // No socket exists at this path, so the engine cannot be reached.
  ScopedEnv host("DOCKER_HOST", "unix://" + (home / "no-engine.sock").string());
  // A compose file in a searched place and a working database are both provided on purpose. The
  // answer below leaves both empty, so an unreachable engine ends the search instead of giving a
  // partial result.
  test::write_text(home / "docker-compose.yml", "services: {}\n");
  write_mysql_config(*test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"));

  auto result = detect_existing_deployment();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->found);
  EXPECT_TRUE(result->containers.empty());
  EXPECT_EQ(result->compose_path, std::nullopt);
  EXPECT_TRUE(result->databases.empty());
  EXPECT_EQ(result->engine_problem, "Docker is not running. Please start Docker.");
  EXPECT_EQ(detection_result_to_json(*result).dump(),
            R"({"found":false,"containers":[],"compose_path":null,"databases":[],)"
            R"("engine_problem":"Docker is not running. Please start Docker."})");
}

TEST(Detection, ComposeCandidateOrder) {
  const std::filesystem::path home = "/h";
  auto plain = compose_candidates("", home);
  // Five fixed places and eight below the home directory make 13; index 5 is therefore the first
  // one that depends on home.
  ASSERT_EQ(plain.size(), 13u);
  EXPECT_EQ(plain.front(), "/opt/zelv/docker-compose.yml");
  EXPECT_EQ(plain[5], "/h/zelv/docker/docker-compose.yml");
  EXPECT_EQ(plain.back(), "/h/docker-compose.yaml");

  // Any other configured path goes first.
  auto custom = compose_candidates("/srv/stack/compose.yml", home);
  // The configured path is put in front of the 13 usual ones.
  ASSERT_EQ(custom.size(), 14u);
  EXPECT_EQ(custom.front(), "/srv/stack/compose.yml");

  // One of the usual places keeps its place and is tried once.
  auto usual = compose_candidates("/home/zelv/docker-compose.yml", home);
  EXPECT_EQ(usual, plain);
  EXPECT_EQ(std::count(usual.begin(), usual.end(), std::filesystem::path("/home/zelv/docker-compose.yml")), 1);

  // Without a home directory only the five fixed places remain.
  EXPECT_EQ(compose_candidates("", std::nullopt).size(), 5u);
}

}  // namespace
}  // namespace zentrix::services
