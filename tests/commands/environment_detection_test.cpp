#include "commands/environment_detection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "config/store.h"
#include "os/file.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::commands {
namespace {

using test::write_text;
namespace fs = std::filesystem;

constexpr const char* kGeneralEnv =
    "hospital.short.code=H1\nzelv.server.ip=10.0.0.2\nzelv.hospital.name.en=City Hospital\n";
constexpr const char* kDatabaseEnv = "spring.datasource.username=zelv\nspring.datasource.password=\"env-secret\"\n";

// A base directory with zentrix.toml and a compose deployment beside it.
class DetectionCommands : public ::testing::Test {
 protected:
  test::TempBaseDir base;
  test::TempDir site;
  fs::path compose = site / "docker-compose.yml";

  void SetUp() override { write_text(compose, "services:\n  web:\n    image: x\n"); }
  void with_env(bool general, bool database) {
    if (general) write_text(site / "env" / "general.env", kGeneralEnv);
    if (database) write_text(site / "env" / "database.env", kDatabaseEnv);
  }
  void save(const std::function<void(config::ZentrixConfig&)>& edit) {
    auto config = config::default_config();
    config.docker_compose_path = compose.string();
    edit(config);
    ASSERT_TRUE(config::write_config(config));
  }
  std::string config_bytes() const { return test::read_text(config::config_path()); }
};

TEST_F(DetectionCommands, ComposePathFromArgumentOrConfiguration) {
  with_env(true, false);
  save([](auto&) {});
  for (const auto& arg : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto result = detect_environment(arg);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->hospital_info->code, "H1");
  }
  test::TempDir other;
  write_text(other / "docker-compose.yml", "x: 1\n");
  auto given = detect_environment((other / "docker-compose.yml").string());
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->hospital_info);

  // Without a readable configuration the built-in default path is tried.
  write_text(config::config_path(), "hospital_code = [\n");
  test::ScopedEnv docker_dir("ZENTRIX_DOCKER_DIR", site.path().string());
  auto fallback = detect_environment(std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->hospital_info->code, "H1");
}

TEST_F(DetectionCommands, ClearedComposePathGivesEachCommandsText) {
  save([](auto& c) { c.docker_compose_path.clear(); });
  EXPECT_EQ(detect_environment(std::nullopt).error(), "No docker-compose.yml path configured. Set it in Settings.");
  EXPECT_EQ(apply_detected_environment("").error(), "No docker-compose.yml path configured.");
}

TEST_F(DetectionCommands, DetectEnvironmentNeverSendsThePassword) {
  with_env(false, true);
  save([](auto&) {});
  auto result = detect_environment(std::nullopt);
  ASSERT_TRUE(result);
  const std::string json = detection::env_detection_result_to_json(*result).dump();
  EXPECT_NE(json.find(R"("password":"********")"), std::string::npos) << json;
  EXPECT_EQ(json.find("env-secret"), std::string::npos);

  write_text(site / "env" / "database.env", "spring.datasource.username=zelv\n");
  auto empty = detect_environment(std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->database->password, "");
}

TEST_F(DetectionCommands, ApplyFillsEmptyFieldsAndReportsConflicts) {
  using M = ConfigMismatch;
  const struct {
    const char* name;
    bool config_file;  // false: no zentrix.toml yet, the compose path is given
    bool general;
    bool database;
    std::function<void(config::ZentrixConfig&)> configured;
    std::vector<std::string> applied;
    std::vector<M> mismatches;
    std::function<void(const config::ZentrixConfig&)> check;
  } cases[] = {
      {"fresh configuration", true, true, true, [](auto&) {},
       {"hospital_code", "server_ip", "mysql_user", "mysql_password"}, {},
       [](const config::ZentrixConfig& c) {
         EXPECT_EQ(c.hospital_code, "H1");
         EXPECT_EQ(c.server_ip, "10.0.0.2");
         EXPECT_EQ(c.mysql_user, "zelv");
         EXPECT_EQ(c.mysql_password, "env-secret");
       }},
      {"differing code and passwords", true, true, true,
       [](auto& c) {
         c.hospital_code = "H2";
         c.server_ip = "10.0.0.2";
         c.mysql_user = "admin";
         c.mysql_password = "config-secret";
       },
       {}, {M{"hospital_code", "H2", "H1"}, M{"mysql_user", "admin", "zelv"},
            M{"mysql_password", "(existing)", "(from env file)"}},
       [](const config::ZentrixConfig& c) {
         EXPECT_EQ(c.hospital_code, "H2");
         EXPECT_EQ(c.mysql_user, "admin");
         EXPECT_EQ(c.mysql_password, "config-secret");
       }},
      {"no general.env", true, false, true, [](auto& c) { c.mysql_user = ""; }, {"mysql_user", "mysql_password"}, {},
       [](const config::ZentrixConfig& c) {
         EXPECT_EQ(c.hospital_code, "");
         EXPECT_EQ(c.server_ip, "");
       }},
      {"no env files and no configuration file", false, false, false, [](auto&) {}, {}, {},
       [](const config::ZentrixConfig& c) { EXPECT_EQ(c.mysql_user, "root"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(site / "env");
    fs::remove(config::config_path());
    with_env(c.general, c.database);
    if (c.config_file) save(c.configured);

    test::LogCapture log("commands");
    // The configuration is written whatever was found.
    auto result = apply_detected_environment(c.config_file ? std::nullopt
                                                           : std::optional<std::string>(compose.string()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->applied, c.applied);
    EXPECT_EQ(result->mismatches, c.mismatches);
    ASSERT_TRUE(fs::exists(config::config_path()));
    c.check(config::load_config().value());
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("env-secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("config-secret"), std::string::npos) << line;
    }
    EXPECT_EQ(log.count_starting("Config mismatch: "), c.mismatches.size());
    EXPECT_EQ(log.lines().back(), fmt::format("Applied detected environment to config ({} fields, {} mismatches)",
                                              c.applied.size(), c.mismatches.size()));
  }
}

TEST_F(DetectionCommands, FailuresBeforeTheSaveLeaveTheFileAsItWas) {
  with_env(true, true);
  save([](auto& c) { c.server_ip = "10.9.9.9"; });
  const std::string before = config_bytes();

  const std::string missing = (site / "gone" / "docker-compose.yml").string();
  EXPECT_EQ(apply_detected_environment(missing).error(), "Compose file not found: " + missing + " not found");
  EXPECT_EQ(config_bytes(), before);

  // A configuration that does not parse is reported, not replaced by defaults.
  const std::string broken = before + "\nhospital_code = [\n";
  write_text(config::config_path(), broken);
  auto result = apply_detected_environment(compose.string());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Invalid configuration: Failed to parse config: ")) << result.error();
  EXPECT_EQ(config_bytes(), broken);
}

// Another process saves a setting while the apply runs: the apply works on the file as
// it is under its lock, so that setting is kept.
TEST_F(DetectionCommands, ApplyKeepsASettingSavedMeanwhile) {
  with_env(true, true);
  save([](auto& c) { c.release_channel = "stable"; });
  std::expected<ApplyResult, std::string> result;
  std::thread apply;
  {
    auto lock = os::InterProcessLock::acquire(config::config_path());
    ASSERT_TRUE(lock);
    apply = std::thread([&] { result = apply_detected_environment(compose.string()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto meanwhile = config::load_config().value();
    meanwhile.release_channel = "beta";
    write_text(config::config_path(), config::config_to_toml(meanwhile).value());
  }
  apply.join();
  ASSERT_TRUE(result) << result.error();
  const auto after = config::load_config().value();
  EXPECT_EQ(after.release_channel, "beta");
  EXPECT_EQ(after.hospital_code, "H1");
  EXPECT_EQ(after.mysql_user, "zelv");
}

TEST_F(DetectionCommands, ApplyResultJson) {
  const ApplyResult result{{"hospital_code"},
                           {{"mysql_password", "(existing)", "(from env file)"}},
                           {},
                           {"zelv.server.ip"},
                           {{"spring.datasource.password", {"app", "worker"}}}};
  EXPECT_EQ(apply_result_to_json(result).dump(),
            R"j({"applied":["hospital_code"],"mismatches":[{"field":"mysql_password","config_value":"(existing)",)j"
            R"j("detected_value":"(from env file)"}],"left_out":["zelv.server.ip"],)j"
            R"j("differing":[{"key":"spring.datasource.password","services":["app","worker"]}]})j");
}

// A compose file's placeholder or comment never becomes the database login: a value whose
// variable is not set is left out (and said), a comment is dropped, and what was applied
// is said.
TEST_F(DetectionCommands, PlaceholdersAndCommentsAreNeverStored) {
  write_text(compose,
             "services:\n  web:\n    environment:\n"
             "      - spring.datasource.username=zelv # service account\n"
             "      - spring.datasource.password=${ZENTRIX_TEST_UNSET_DB_PASSWORD}\n"
             "      - hospital.short.code=H4\n");
  test::ScopedEnv unset("ZENTRIX_TEST_UNSET_DB_PASSWORD", std::nullopt);
  save([](auto&) {});
  test::LogCapture log("commands");
  auto result = apply_detected_environment(std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->applied, (std::vector<std::string>{"hospital_code", "mysql_user"}));
  EXPECT_EQ(result->left_out, std::vector<std::string>{"spring.datasource.password"});
  const auto stored = config::load_config().value();
  EXPECT_EQ(stored.mysql_user, "zelv");
  EXPECT_EQ(stored.mysql_password, config::default_config().mysql_password);
  EXPECT_EQ(config_bytes().find("${"), std::string::npos);
  EXPECT_EQ(log.count_starting("Config: applied hospital_code, mysql_user"), 1u);
  EXPECT_EQ(log.count_starting("Config: docker-compose.yml's spring.datasource.password names a variable that is not "
                               "set — not applied"),
            1u);

  // Once the compose folder's .env gives it, it is taken.
  write_text(site / ".env", "ZENTRIX_TEST_UNSET_DB_PASSWORD=from-env-file\n");
  save([](auto&) {});
  result = apply_detected_environment(std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->left_out.empty());
  EXPECT_EQ(config::load_config().value().mysql_password, "from-env-file");
}

// The .env as compose reads it is what is stored; services that give the account different
// values store none of them, and the log names both services.
TEST_F(DetectionCommands, TheDotEnvIsStoredAsComposeGivesItAndDisagreementIsNotApplied) {
  write_text(compose,
             "services:\n  app:\n    environment:\n"
             "      - spring.datasource.username=zelv\n"
             "      - spring.datasource.password=${ZENTRIX_TEST_DB_PASSWORD}\n");
  write_text(site / ".env", "PW_BASE=Nb\nexport ZENTRIX_TEST_DB_PASSWORD=${PW_BASE}-pass-73 # rotated in March\n");
  test::ScopedEnv unset("ZENTRIX_TEST_DB_PASSWORD", std::nullopt);
  save([](auto&) {});
  auto result = apply_detected_environment(std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->applied, (std::vector<std::string>{"mysql_user", "mysql_password"}));
  EXPECT_EQ(config::load_config().value().mysql_password, "Nb-pass-73");

  write_text(compose,
             "services:\n  app:\n    environment:\n"
             "      - spring.datasource.password=app-pw\n"
             "  worker:\n    environment:\n"
             "      - spring.datasource.password=worker-pw\n");
  save([](auto&) {});
  test::LogCapture log("commands");
  result = apply_detected_environment(std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->applied.empty());
  EXPECT_EQ(result->differing, (std::vector<detection::DifferingKey>{{"spring.datasource.password", {"app", "worker"}}}));
  EXPECT_EQ(config::load_config().value().mysql_password, config::default_config().mysql_password);
  EXPECT_EQ(log.count_starting("Config: docker-compose.yml's services app and worker give spring.datasource.password "
                               "different values — not applied"),
            1u);
}

}  // namespace
}  // namespace zentrix::commands
