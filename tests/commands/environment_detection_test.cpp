#include "commands/environment_detection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "config/setting_checks.h"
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
// Every login logs in: the tests of the login's own rule say when one does not.
const LoginTrial works = [](const std::string&, const std::string&, std::uint16_t) { return true; };

// The quotes belong to the env file's syntax: the tests expect env-secret without them.
constexpr const char* kDatabaseEnv = "spring.datasource.username=zelv\nspring.datasource.password=\"env-secret\"\n";

// A base directory with zentrix.toml and a compose deployment beside it.
class DetectionCommands : public ::testing::Test {
 protected:
  test::TempBaseDir base;
  test::TempDir site;
  // Built from site, so it has to be declared after it: members are initialized in declaration
  // order.
  fs::path compose = site / "docker-compose.yml";

  // The services read the two env files when they are there.
  void SetUp() override {
    write_text(compose,
               "services:\n  web:\n    image: x\n    env_file:\n"
               "      - path: env/general.env\n        required: false\n"
               "      - path: env/database.env\n        required: false\n");
  }
  // Leaves out whichever file is not asked for. The compose file marks both as not required, so
  // detection still succeeds without them.
  void with_env(bool general, bool database) {
    if (general) write_text(site / "env" / "general.env", kGeneralEnv);
    if (database) write_text(site / "env" / "database.env", kDatabaseEnv);
  }
  // Starts from the defaults on every call, so a second save drops whatever an earlier save or
  // apply stored. The edit runs after the compose path is set, which lets a test clear that path
  // again. The assertion ends just this helper, not the test that called it.
  void save(const std::function<void(config::ZentrixConfig&)>& edit) {
    auto config = config::default_config();
    config.docker_compose_path = compose.string();
    edit(config);
    ASSERT_TRUE(config::write_config(config));
  }
  // The raw text, for tests that need the file unchanged byte for byte and not merely equal once
  // parsed.
  std::string config_bytes() const { return test::read_text(config::config_path()); }
};

TEST_F(DetectionCommands, ComposePathFromArgumentOrConfiguration) {
  with_env(true, false);
  save([](auto&) {});
  // No argument and an empty one mean the same: both fall back to the path in the configuration.
  for (const auto& arg : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto result = detect_environment(arg);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->hospital_info->code, "H1");
  }
  test::TempDir other;
  write_text(other / "docker-compose.yml", "x: 1\n");
  // A path given as argument wins over the configured one: this compose file has no services, so
  // no hospital is found although the configured site would give H1.
  auto given = detect_environment((other / "docker-compose.yml").string());
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->hospital_info);

  // Without a readable configuration the built-in default path is tried.
  write_text(config::config_path(), "hospital_code = [\n");
  // The path saved earlier can no longer be read from the broken file, so H1 can come just from
  // the default path, which this variable points at the site.
  test::ScopedEnv docker_dir("ZENTRIX_DOCKER_DIR", site.path().string());
  auto fallback = detect_environment(std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->hospital_info->code, "H1");
}

TEST_F(DetectionCommands, ClearedComposePathGivesEachCommandsText) {
  // The cleared path also shows that an empty argument, as passed to apply below, is not taken as
  // a path of its own.
  save([](auto& c) { c.docker_compose_path.clear(); });
  EXPECT_EQ(detect_environment(std::nullopt).error(), "No docker-compose.yml path configured. Set it in Settings.");
  EXPECT_EQ(apply_detected_environment("").error(), "No docker-compose.yml path configured.");
}

TEST_F(DetectionCommands, DetectEnvironmentNeverSendsThePassword) {
  with_env(false, true);
  save([](auto&) {});
  auto result = detect_environment(std::nullopt);
  ASSERT_TRUE(result);
  // The mask is applied on the way to JSON. Its eight stars stand for a ten-character password
  // here, so the length is not given away either.
  const std::string json = detection::env_detection_result_to_json(*result).dump();
  EXPECT_NE(json.find(R"("password":"********")"), std::string::npos) << json;
  EXPECT_EQ(json.find("env-secret"), std::string::npos);

  write_text(site / "env" / "database.env", "spring.datasource.username=zelv\n");
  auto empty = detect_environment(std::nullopt);
  ASSERT_TRUE(empty);
  // A user without a password is still a database entry, with an empty password in place of the
  // mask.
  EXPECT_EQ(empty->database->password, "");
}

TEST_F(DetectionCommands, ApplyFillsEmptyFieldsAndReportsConflicts) {
  using M = ConfigMismatch;
  // Each row gives the starting files and settings and what apply must report. The applied and
  // mismatches lists are compared in order, so a row has to name its fields in the order apply
  // handles them.
  const struct {
    const char* name;
    bool config_file;  // false: no zentrix.toml yet, the compose path is given
    bool general;
    bool database;
    std::function<void(config::ZentrixConfig&)> configured;
    std::vector<std::string> applied;
    // Each entry holds the field, the configured value and the detected value. For the password
    // the two values are fixed phrases, so neither secret reaches the answer.
    std::vector<M> mismatches;
    std::function<void(const config::ZentrixConfig&)> check;
  } cases[] = {
      {"fresh configuration", true, true, true, [](auto&) {},
       {"hospital_code", "server_ip", "mysql_user", "mysql_password"}, {},
       [](const config::ZentrixConfig& c) {
         // Every field changes here, including the user: the default root gives way to the
         // detected login without counting as a conflict.
         EXPECT_EQ(c.hospital_code, "H1");
         EXPECT_EQ(c.server_ip, "10.0.0.2");
         EXPECT_EQ(c.mysql_user, "zelv");
         EXPECT_EQ(c.mysql_password, "env-secret");
       }},
      {"differing code and passwords", true, true, true,
       [](auto& c) {
         c.hospital_code = "H2";
         // Equal to the detected address, so it is neither applied nor reported as a mismatch.
         c.server_ip = "10.0.0.2";
         // Unlike the default root, a user chosen by the operator keeps the whole login. Both
         // halves are then reported as mismatches, and neither is overwritten.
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
         // Values from the missing file stay at their empty defaults, while the database login
         // from the other file is still taken.
         EXPECT_EQ(c.hospital_code, "");
         EXPECT_EQ(c.server_ip, "");
       }},
      {"no env files and no configuration file", false, false, false, [](auto&) {}, {}, {},
       [](const config::ZentrixConfig& c) { EXPECT_EQ(c.mysql_user, "root"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's folders, so files left by the previous row would otherwise be
    // detected or loaded in this one.
    fs::remove_all(site / "env");
    fs::remove(config::config_path());
    with_env(c.general, c.database);
    if (c.config_file) save(c.configured);

    test::LogCapture log("commands");
    // The configuration is written whatever was found.
    auto result = apply_detected_environment(
        c.config_file ? std::nullopt : std::optional<std::string>(compose.string()), works);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->applied, c.applied);
    EXPECT_EQ(result->mismatches, c.mismatches);
    ASSERT_TRUE(fs::exists(config::config_path()));
    // Checks what was written by loading the file again, so a value changed just in memory would
    // not pass.
    c.check(config::load_config().value());
    // Looks for both passwords in every line, since a mismatch has the configured one and the
    // detected one at hand.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("env-secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("config-secret"), std::string::npos) << line;
    }
    // One log line for each conflict, then a closing summary. The second row, for example, logs
    // three mismatch lines and ends with 0 fields and 3 mismatches.
    EXPECT_EQ(log.count_starting("Config mismatch: "), c.mismatches.size());
    EXPECT_EQ(log.lines().back(), fmt::format("Applied detected environment to config ({} fields, {} mismatches)",
                                              c.applied.size(), c.mismatches.size()));
  }
}

TEST_F(DetectionCommands, FailuresBeforeTheSaveLeaveTheFileAsItWas) {
  with_env(true, true);
  save([](auto& c) { c.server_ip = "10.9.9.9"; });
  // The edited address makes the file differ from plain defaults, so writing defaults over it
  // would show in the comparison.
  const std::string before = config_bytes();

  // The folder does not exist either. Apply has to find this out before it writes the
  // configuration, and the unchanged bytes below show that it does.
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
    // Holding the lock before the thread starts makes the apply wait for this block to end,
    // wherever the scheduler puts it.
    auto lock = os::InterProcessLock::acquire(config::config_path());
    ASSERT_TRUE(lock);
    apply = std::thread([&] { result = apply_detected_environment(compose.string(), works); });
    // Gives the apply time to get as far as the lock. If it read the configuration before taking
    // the lock, it would hold "stable" by now and later write it over "beta".
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto meanwhile = config::load_config().value();
    meanwhile.release_channel = "beta";
    // Writes the text straight to the file, since this block already holds the lock that guards
    // it.
    write_text(config::config_path(), config::config_to_toml(meanwhile).value());
  }
  // The join has to come after the block above: inside it, this thread would wait for the apply
  // while the apply waits for the lock. It also makes the result, written by the other thread,
  // readable here.
  apply.join();
  ASSERT_TRUE(result) << result.error();
  const auto after = config::load_config().value();
  // Both writes survive: the channel saved under the lock and the values that apply added
  // afterwards.
  EXPECT_EQ(after.release_channel, "beta");
  EXPECT_EQ(after.hospital_code, "H1");
  EXPECT_EQ(after.mysql_user, "zelv");
}

// What adopting a deployment stores as the database password is what compose gives the
// services: the files it merges in its order, each service's env files in order with its
// environment: over them, YAML's own reading of quoted values; where compose's answer
// depends on a form this program does not follow, nothing is stored and the answer says
// which value and why.
TEST_F(DetectionCommands, TheStoredPasswordIsTheOneComposeGivesTheServices) {
  using Files = std::map<std::string, std::string>;
  // The building blocks of the cases: a bare service at the end of the text, so that env_file or
  // environment lines indented by four spaces can be appended to it.
  const std::string app = "services:\n  app:\n    image: x\n";
  const std::string app_env_file = app + "    env_file: env/database.env\n";
  const std::string db_env = "spring.datasource.username=zelv\nspring.datasource.password=file-pass\n";
  // An entry in the list form of environment, for appending to a service. The value stands in the
  // middle of a plain YAML scalar, so quotes in it are ordinary characters and stay part of the
  // password.
  const auto password_entry = [](const std::string& value) {
    return "    environment:\n      - spring.datasource.password=" + value + "\n";
  };
  // Each row is a compose folder of its own, with the password its services end up with. Several
  // rows give no user, which is enough to test what detection finds, although apply then stores
  // nothing.
  const struct {
    const char* what;
    Files files;
    // The password as detection returns it, which apply may still turn down. For example,
    // "ab\x41\tc" in double quotes is abA, a tab and c. Single quotes do not stop variable
    // substitution: 'it''s $$x' becomes it's $x, while the row with ${NOT_SET} gives nothing.
    std::optional<std::string> stored;  // none: not taken
    // Left empty where nothing is stored without the value being undecided, as when no service
    // names the env file or a variable is not set.
    std::string why = {};               // part of the reason when not taken
    const char* others_may_write = nullptr;  // a file of the folder anyone may change
  } cases[] = {
      {"the override file beside the compose file is merged",
       {{"docker-compose.yml", app_env_file},
        {"env/database.env", db_env},
        {"docker-compose.override.yml", "services:\n  app:\n" + password_entry("override-pass")}},
       "override-pass"},
      {"COMPOSE_FILE in .env names the files, split at the path separator",
       {{"docker-compose.yml", app_env_file},
        {"env/database.env", db_env},
        {".env", "COMPOSE_FILE=docker-compose.yml:prod.yml\n"},
        {"prod.yml", "services:\n  app:\n" + password_entry("prod-pass")},
        {"docker-compose.override.yml", "services:\n  app:\n" + password_entry("not-read")}},
       "prod-pass"},
      {"COMPOSE_FILE with its own separator",
       {{"docker-compose.yml", app_env_file},
        {"env/database.env", db_env},
        {".env", "COMPOSE_PATH_SEPARATOR=;\nCOMPOSE_FILE=docker-compose.yml;prod.yml\n"},
        {"prod.yml", "services:\n  app:\n" + password_entry("semi-pass")}},
       "semi-pass"},
      {"environment: wins over the env file",
       {{"docker-compose.yml", app_env_file + password_entry("inline-wins")}, {"env/database.env", db_env}},
       "inline-wins"},
      {"the env file the service names, not a stale one beside it",
       {{"docker-compose.yml", app + "    env_file: [env/database.prod.env]\n"},
        {"env/database.env", db_env},
        {"env/database.prod.env", "spring.datasource.password=prod-file-pass\n"}},
       "prod-file-pass"},
      {"an env file no service names gives nothing", {{"docker-compose.yml", app}, {"env/database.env", db_env}},
       std::nullopt},
      {"a later env file over an earlier one",
       {{"docker-compose.yml", app + "    env_file:\n      - env/database.env\n      - path: env/local.env\n"},
        {"env/database.env", db_env},
        {"env/local.env", "spring.datasource.password=local-pass\n"}},
       "local-pass"},
      {"a missing env file marked required: false is passed over",
       {{"docker-compose.yml",
         app + "    env_file:\n      - path: env/missing.env\n        required: false\n      - env/database.env\n"},
        {"env/database.env", db_env}},
       "file-pass"},
      {"a missing env file compose requires", {{"docker-compose.yml", app + "    env_file: [env/missing.env]\n"}},
       std::nullopt, "env/missing.env, which is missing"},
      {"double-quoted escapes as YAML reads them",
       {{"docker-compose.yml", app + "    environment:\n      - \"spring.datasource.password=ab\\x41\\tc\"\n"}},
       "abA\tc"},
      {"more escapes, in the mapping form",
       {{"docker-compose.yml",
         app + "    environment:\n      spring.datasource.password: \"q\\\"b\\\\s\\u00e9\\U0001F600\\n\"\n"}},
       "q\"b\\s\u00e9\U0001F600\n"},
      {"a single-quoted value with a doubled quote",
       {{"docker-compose.yml", app + "    environment:\n      spring.datasource.password: 'it''s ${NOT_SET}'\n"}},
       std::nullopt},
      {"single-quoted, nothing to resolve",
       {{"docker-compose.yml", app + "    environment:\n      spring.datasource.password: 'it''s $$x'\n"}},
       "it's $x"},
      {"quotes inside a list entry stay, as compose passes them", {{"docker-compose.yml", app + password_entry("\"q\"")}},
       "\"q\""},
      {"a YAML merge key",
       {{"docker-compose.yml", "x-app: &app\n  env_file: env/database.env\nservices:\n  app:\n    <<: *app\n"},
        {"env/database.env", db_env}},
       "file-pass"},
      {"a number compose writes its own way",
       {{"docker-compose.yml", app + "    environment:\n      spring.datasource.password: 1.50\n"}}, std::nullopt,
       "a YAML number"},
      {"extends is not followed",
       {{"docker-compose.yml", app_env_file + "    extends:\n      file: base.yml\n      service: base\n"},
        {"env/database.env", db_env},
        {"base.yml", "services:\n  base:\n" + password_entry("base-pass")}},
       std::nullopt, "uses extends:"},
      {"include is not followed", {{"docker-compose.yml", "include:\n  - other.yml\n" + app_env_file}, {"env/database.env", db_env}},
       std::nullopt, "uses include:"},
      {"an override that resets with a tag",
       {{"docker-compose.yml", app_env_file},
        {"env/database.env", db_env},
        {"docker-compose.override.yml", "services:\n  app:\n    env_file: !reset []\n"}},
       std::nullopt, "tag !reset"},
      {"a compose file that does not read", {{"docker-compose.yml", app_env_file + "  bad: [\n"}, {"env/database.env", db_env}},
       std::nullopt, "does not read as YAML"},
      {"an override file another user may change",
       {{"docker-compose.yml", app_env_file},
        {"env/database.env", db_env},
        {"docker-compose.override.yml", "services:\n  app:\n" + password_entry("attacker-pass")}},
       std::nullopt, "can be changed by another user", "docker-compose.override.yml"},
      {"an env file another user may change",
       {{"docker-compose.yml", app_env_file}, {"env/database.env", db_env}}, std::nullopt,
       "can be changed by another user", "env/database.env"},
      {"COMPOSE_FILE names a file that is missing",
       {{"docker-compose.yml", app_env_file}, {"env/database.env", db_env}, {".env", "COMPOSE_FILE=gone.yml\n"}},
       std::nullopt, "cannot be read"},
  };
  // Files another user may change give nothing: the site's own values are root's.
  const auto others_write = [](const fs::path& folder, const std::string& name) {
    // Adds the one permission and keeps the others, so the file stays readable and the refusal can
    // come just from who may write to it.
    fs::permissions(folder / name, fs::perms::others_write, fs::perm_options::add);
  };
  // Compose takes these variables from the process environment before .env. A value set where the
  // tests run would change which files are merged, and NOT_SET has to be unset for its row to mean
  // anything.
  test::ScopedEnv no_files("COMPOSE_FILE", std::nullopt);
  test::ScopedEnv no_separator("COMPOSE_PATH_SEPARATOR", std::nullopt);
  test::ScopedEnv not_set("NOT_SET", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row, so an override or .env file from an earlier row is not merged
    // into this one.
    test::TempDir folder;
    for (const auto& [name, text] : c.files) write_text(folder / name, text);
    if (c.others_may_write) others_write(folder.path(), c.others_may_write);
    // Without a configuration file, apply starts from the defaults, which is what the stored
    // password is compared with when nothing is taken.
    fs::remove(config::config_path());
    test::LogCapture log("commands");
    const fs::path path = folder / "docker-compose.yml";
    // Detection is checked by itself first, before the rules for settings and for whole logins can
    // turn its value down.
    auto detected = detection::detect_compose_environment(path.string());
    ASSERT_TRUE(detected) << detected.error().to_string();
    // Compared as optionals, so that no database entry and an entry with an empty password count
    // as different.
    EXPECT_EQ(detected->database ? std::optional(detected->database->password) : std::nullopt,
              c.stored ? std::optional(*c.stored) : std::nullopt);
    auto result = apply_detected_environment(path.string(), works);
    ASSERT_TRUE(result) << result.error();
    const auto stored = config::load_config().value().mysql_password;
    const auto json = apply_result_to_json(*result);
    const auto named = [](const std::vector<std::string>& keys) {
      return std::find(keys.begin(), keys.end(), "mysql_password") != keys.end();
    };
    // Undecided values go by the key in the compose files, spring.datasource.password, while
    // applied and refused name the setting, mysql_password.
    const auto undecided = std::find_if(result->undecided.begin(), result->undecided.end(),
                                        [](const auto& u) { return u.key == "spring.datasource.password"; });
    // A value the settings do not take (a control character) is refused, and the answer says so.
    const bool refused = c.stored && config::setting_problem("mysql_password", *c.stored);
    // A password whose user compose does not give is no login: it is not stored alone.
    const bool whole = detected->database && !detected->database->username.empty();
    if (c.stored && !refused && whole) {
      EXPECT_EQ(stored, *c.stored);
      EXPECT_TRUE(named(result->applied));
      EXPECT_EQ(undecided, result->undecided.end());
    } else {
      EXPECT_EQ(stored, config::default_config().mysql_password);
      EXPECT_FALSE(named(result->applied));
      // The refusal is reported whether or not a user came with the password: the row with the tab
      // has no user and is still expected here.
      EXPECT_EQ(named(result->refused), refused);
      // A password was found but not stored, so the answer has to say that the settings' login
      // stays. Rows without any detected password are not held to this.
      if (c.stored) EXPECT_EQ(result->login, kLoginFromSettings);
      EXPECT_EQ(json["refused"].dump().find("mysql_password") != std::string::npos, refused);
      if (!c.why.empty()) {
        // The reason has to reach all three places: the result, exactly one log line and the JSON
        // answer.
        ASSERT_NE(undecided, result->undecided.end());
        EXPECT_NE(undecided->why.find(c.why), std::string::npos) << undecided->why;
        EXPECT_EQ(log.count_starting("Config: spring.datasource.password could not be decided ("), 1u);
        EXPECT_NE(json["undecided"].dump().find("spring.datasource.password"), std::string::npos);
      }
    }
  }
}

// The database login is one fact: the settings end with the compose files' user and
// password together, tried against the server, or with their own login whole; never one
// half of each. The answer says which and why.
TEST_F(DetectionCommands, TheLoginIsTakenWholeOrNotAtAll) {
  struct Login {
    std::string user, password;
  };
  // Each row sets the configured login against the one from compose and gives the single login
  // that must remain, along with how the answer explains it.
  const struct {
    const char* what;
    Login configured;
    std::optional<Login> compose;    // none: compose gives no login at all
    // Separates two kinds of empty password. One that compose leaves empty is tried as it stands,
    // while one whose variable is not set is not tried at all.
    const char* left_out = nullptr;  // a login key whose variable is not set
    // Has no effect in rows where tried is false, since the server is not asked there.
    bool server_takes = true;        // what the try answers
    Login stored;
    // Empty just where compose gives no login, in which case there was nothing to decide.
    std::string_view login;
    std::vector<std::string> applied = {};
    // False where the outcome does not depend on the server: the operator's own login stays, both
    // logins are equal, or compose gives half a login or none.
    bool tried = true;
    std::vector<ConfigMismatch> mismatches = {};
  } cases[] = {
      {"the default user's login gives way to a working one", {"root", "rootpw"}, Login{"zelv", "zpw"}, nullptr, true,
       {"zelv", "zpw"}, kLoginFromCompose, {"mysql_user", "mysql_password"}},
      {"a login the server refuses is not stored", {"root", "rootpw"}, Login{"zelv", "zpw"}, nullptr, false,
       {"root", "rootpw"}, kLoginFromSettings},
      {"compose's unset password is tried as it is, not filled from the settings", {"root", "rootpw"},
       Login{"zelv", ""}, nullptr, false, {"root", "rootpw"}, kLoginFromSettings},
      {"an empty login is filled whole", {"", ""}, Login{"zelv", "zpw"}, nullptr, true, {"zelv", "zpw"},
       kLoginFromCompose, {"mysql_user", "mysql_password"}},
      {"the same user without a password", {"zelv", ""}, Login{"zelv", "zpw"}, nullptr, true, {"zelv", "zpw"},
       kLoginFromCompose, {"mysql_user", "mysql_password"}},
      {"the operator's own login stays and both halves are named", {"admin", "apw"}, Login{"zelv", "zpw"}, nullptr,
       true, {"admin", "apw"}, kLoginFromSettings, {}, false,
       {{"mysql_user", "admin", "zelv"}, {"mysql_password", "(existing)", "(from env file)"}}},
      {"the same login", {"zelv", "zpw"}, Login{"zelv", "zpw"}, nullptr, true, {"zelv", "zpw"}, kLoginSame, {}, false},
      {"a password whose variable is not set", {"root", "rootpw"}, Login{"zelv", ""}, "spring.datasource.password",
       true, {"root", "rootpw"}, kLoginFromSettings, {}, false},
      {"a password without a user", {"root", "rootpw"}, Login{"", "zpw"}, nullptr, true, {"root", "rootpw"},
       kLoginFromSettings, {}, false},
      {"no login in compose", {"root", "rootpw"}, std::nullopt, nullptr, true, {"root", "rootpw"}, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    detection::EnvDetectionResult detected;
    // The detection result is built by hand, without files, so these rows test the login rule
    // alone.
    if (c.compose) detected.database = detection::DatabaseCredentials{c.compose->user, c.compose->password};
    if (c.left_out) detected.left_out.emplace_back(c.left_out);
    auto config = config::default_config();
    config.mysql_user = c.configured.user;
    config.mysql_password = c.configured.password;
    // Reappears in the expected try, for example zelv/zpw@3407, which shows that the port comes
    // from the configuration.
    config.mysql_port = 3407;
    std::vector<std::string> tries;
    const auto result = apply_detection_to_config(detected, config,
                                                  [&](const std::string& user, const std::string& password,
                                                      std::uint16_t port) {
                                                    // Records every call, so a second try or one with a
                                                    // half from each login would show in the comparison
                                                    // below.
                                                    tries.push_back(fmt::format("{}/{}@{}", user, password, port));
                                                    return c.server_takes;
                                                  });
    EXPECT_EQ(config.mysql_user, c.stored.user);
    EXPECT_EQ(config.mysql_password, c.stored.password);
    EXPECT_EQ(result.login, c.login);
    EXPECT_EQ(result.applied, c.applied);
    EXPECT_EQ(result.mismatches, c.mismatches);
    // At most one try, with compose's user and password together. A row that expects a try must
    // give a compose login, because this reads it without checking.
    EXPECT_EQ(tries, c.tried ? std::vector<std::string>{fmt::format("{}/{}@3407", c.compose->user, c.compose->password)}
                             : std::vector<std::string>{});
    // A note goes with every decision and is missing just when there was none.
    EXPECT_EQ(result.login_note.empty(), c.login.empty()) << result.login_note;
    if (c.login == kLoginFromSettings) {
      // For the root rows the note ends with "the settings' login (root) is kept", whatever reason
      // stands before it.
      EXPECT_TRUE(result.login_note.ends_with(fmt::format("the settings' login ({}) is kept", c.configured.user)))
          << result.login_note;
    }
    // These are the passwords used in the table. A row with a new one needs it added here, or the
    // note is not checked for it.
    for (const auto& secret : {"zpw", "rootpw", "apw"}) EXPECT_EQ(result.login_note.find(secret), std::string::npos);
  }
}

// The page's and the wizard's apply try the login on the real server, with the mysql
// client the wizard uses, before storing it.
TEST_F(DetectionCommands, ApplyTriesTheLoginOnTheServer) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  const auto port = static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT")));
  const auto user = *test::peer_env("ZENTRIX_TEST_MYSQL_USER");
  const auto password = *test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD");
  // Each round rewrites both the env file and the configuration, so the second does not build on
  // what the first stored.
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "the server takes it" : "the server refuses it");
    // The wrong password is the right one with an ending, so the search of the log for the right
    // one covers both rounds.
    write_text(site / "env" / "database.env",
               "spring.datasource.username=" + user + "\nspring.datasource.password=" + password +
                   (right ? "" : "-wrong") + "\n");
    save([&](auto& c) {
      // The default user, which gives way to a working login. With another user the settings would
      // win before the server was asked.
      c.mysql_user = "root";
      c.mysql_password = "rootpw";
      c.mysql_port = port;
    });
    test::LogCapture log("commands");
    // Called without a login trial, unlike the tests above, so the command's own one contacts the
    // server at the configured port.
    auto result = apply_detected_environment(std::nullopt);
    ASSERT_TRUE(result) << result.error();
    const auto stored = config::load_config().value();
    EXPECT_EQ(stored.mysql_user, right ? user : "root");
    EXPECT_EQ(stored.mysql_password, right ? password : "rootpw");
    EXPECT_EQ(result->login, right ? kLoginFromCompose : kLoginFromSettings);
    // One line tells the outcome in either round, and it names the user but not the password.
    EXPECT_EQ(log.count_starting("Config: The compose files' database login (" + user + ")"), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

TEST_F(DetectionCommands, ApplyResultJson) {
  // The members are filled in declaration order. The login and its note are not given, so they
  // appear at the end of the JSON as empty strings.
  const ApplyResult result{{"hospital_code"},
                           {{"mysql_password", "(existing)", "(from env file)"}},
                           {"mysql_user"},
                           {"zelv.server.ip"},
                           {{"spring.datasource.password", {"app", "worker"}}},
                           {{"hospital.short.code", "docker-compose.yml: service app uses extends:, which this "
                                                    "program does not follow"}}};
  // The whole text is compared, so the order of the keys counts as well. The j in the raw string
  // delimiters is needed because the JSON itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(apply_result_to_json(result).dump(),
            R"j({"applied":["hospital_code"],"mismatches":[{"field":"mysql_password","config_value":"(existing)",)j"
            R"j("detected_value":"(from env file)"}],"refused":["mysql_user"],"left_out":["zelv.server.ip"],)j"
            R"j("differing":[{"key":"spring.datasource.password","services":["app","worker"]}],)j"
            R"j("undecided":[{"key":"hospital.short.code","why":"docker-compose.yml: service app uses extends:, )j"
            R"j(which this program does not follow"}],"login":"","login_note":""})j");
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
  // The variable has to be missing from the process as well as from .env, which does not exist
  // yet, for the password to count as left out.
  test::ScopedEnv unset("ZENTRIX_TEST_UNSET_DB_PASSWORD", std::nullopt);
  save([](auto&) {});
  test::LogCapture log("commands");
  auto result = apply_detected_environment(std::nullopt, works);
  ASSERT_TRUE(result) << result.error();
  // The user alone would be half a login: neither is taken, and the answer says so.
  EXPECT_EQ(result->applied, (std::vector<std::string>{"hospital_code"}));
  // Reported under the key of the compose file, because no value was found that could belong to a
  // setting.
  EXPECT_EQ(result->left_out, std::vector<std::string>{"spring.datasource.password"});
  EXPECT_EQ(result->login, kLoginFromSettings);
  const auto stored = config::load_config().value();
  EXPECT_EQ(stored.mysql_user, config::default_config().mysql_user);
  EXPECT_EQ(stored.mysql_password, config::default_config().mysql_password);
  // Searches the whole file, so a placeholder stored under another setting would be found too.
  EXPECT_EQ(config_bytes().find("${"), std::string::npos);
  // The hospital code does not depend on the login, so it is applied and logged although the login
  // is not.
  EXPECT_EQ(log.count_starting("Config: applied hospital_code"), 1u);
  EXPECT_EQ(log.count_starting("Config: the compose files' spring.datasource.password names a variable that is not "
                               "set — not applied"),
            1u);

  // Once the compose folder's .env gives it, it is taken.
  write_text(site / ".env", "ZENTRIX_TEST_UNSET_DB_PASSWORD=from-env-file\n");
  // Back to the defaults, so the second apply does not build on the first. The variable is still
  // unset in the process, and the value can come just from .env.
  save([](auto&) {});
  result = apply_detected_environment(std::nullopt, works);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->left_out.empty());
  EXPECT_EQ(config::load_config().value().mysql_user, "zelv");
  EXPECT_EQ(config::load_config().value().mysql_password, "from-env-file");
}

// The .env as compose reads it is what is stored; services that give the account different
// values store none of them, and the log names both services.
TEST_F(DetectionCommands, TheDotEnvIsStoredAsComposeGivesItAndDisagreementIsNotApplied) {
  write_text(compose,
             "services:\n  app:\n    environment:\n"
             "      - spring.datasource.username=zelv\n"
             "      - spring.datasource.password=${ZENTRIX_TEST_DB_PASSWORD}\n");
  // Read in steps: PW_BASE is Nb, the export prefix is not part of the name, ${PW_BASE} is filled
  // in from the line before, and the comment after the space is dropped. That leaves Nb-pass-73.
  write_text(site / ".env", "PW_BASE=Nb\nexport ZENTRIX_TEST_DB_PASSWORD=${PW_BASE}-pass-73 # rotated in March\n");
  // A value in the process environment would win over the one in .env.
  test::ScopedEnv unset("ZENTRIX_TEST_DB_PASSWORD", std::nullopt);
  save([](auto&) {});
  auto result = apply_detected_environment(std::nullopt, works);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->applied, (std::vector<std::string>{"mysql_user", "mysql_password"}));
  EXPECT_EQ(config::load_config().value().mysql_password, "Nb-pass-73");

  // The two services now give literal passwords that differ, so the .env file, still in place, no
  // longer plays a part.
  write_text(compose,
             "services:\n  app:\n    environment:\n"
             "      - spring.datasource.password=app-pw\n"
             "  worker:\n    environment:\n"
             "      - spring.datasource.password=worker-pw\n");
  // Needed for the check of the default password below: without it, Nb-pass-73 from the first half
  // would still be stored.
  save([](auto&) {});
  test::LogCapture log("commands");
  result = apply_detected_environment(std::nullopt, works);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->applied.empty());
  // Both services are named in the order of the compose file, and the log line below repeats them,
  // so the operator can see where the values differ.
  EXPECT_EQ(result->differing, (std::vector<detection::DifferingKey>{{"spring.datasource.password", {"app", "worker"}}}));
  EXPECT_EQ(config::load_config().value().mysql_password, config::default_config().mysql_password);
  EXPECT_EQ(log.count_starting("Config: the compose files' services app and worker give spring.datasource.password "
                               "different values — not applied"),
            1u);
}

}  // namespace
}  // namespace zentrix::commands
