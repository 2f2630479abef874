/*
 * Holds the settings record to its two written forms, TOML and JSON: what a reader fills in, skips
 * or refuses, and the exact text the TOML writer gives. Documents go in as strings, and the
 * results are compared with records built from the defaults or, for errors, with parts of the
 * message. Records are also written and read back, so that reader and writer cannot drift apart.
 * The fixture sets the docker folder before a test body runs, because the default compose path is
 * derived from it; a test that spells out that path needs the fixture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/test_env.h"

namespace zentrix::config {
namespace {

using Json = nlohmann::ordered_json;

// GoogleTest builds a new fixture for each test, so the variable is set before the body first asks
// for the defaults. Without it the compose path in the exact-text tests would depend on the
// machine.
class ConfigModel : public ::testing::Test {
  // A fixed docker folder so that the default compose path is known.
  test::ScopedEnv docker_dir_{"ZENTRIX_DOCKER_DIR", "/opt/zelv/docker"};
};

// Reads a document that must be good. A failure is recorded and an empty record returned, so the
// test goes on and may report further mismatches. The error is only evaluated when the check
// fails, which matters because a result that holds a value has no error to read.
ZentrixConfig toml(std::string_view text) {
  auto r = config_from_toml(text);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(ZentrixConfig{});
}

// The counterpart for documents that must be refused. If one reads after all, the failure is
// recorded here and the empty text returned makes the caller's search for a message part fail too.
std::string toml_error(std::string_view text) {
  auto r = config_from_toml(text);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error();
}

TEST_F(ConfigModel, DefaultsAndNestedDefaults) {
  // An empty document is a valid one and gives the defaults, with no daemon section rather than a
  // default one.
  EXPECT_EQ(toml(""), default_config());
  EXPECT_FALSE(toml("").daemon.has_value());

  ZentrixConfig only_code = default_config();
  only_code.hospital_code = "H042";
  EXPECT_EQ(toml("hospital_code = \"H042\""), only_code);

  // [daemon] with only a key: default port, telemetry and schedule, backup_time 02:00.
  auto d = toml("[daemon]\napi_key = \"k\"\n");
  ASSERT_TRUE(d.daemon);
  EXPECT_EQ(d.daemon->port, 9090);
  EXPECT_EQ(d.daemon->telemetry_interval_minutes, 15u);
  EXPECT_EQ(d.daemon->backup_schedule, default_backup_schedule());
  EXPECT_EQ(d.daemon->backup_schedule.backup_time, "02:00");

  // A stored schedule without backup_time has none: it runs every interval_hours.
  auto s = toml("[daemon.backup_schedule]\ninterval_hours = 6\n");
  ASSERT_TRUE(s.daemon);
  EXPECT_TRUE(s.daemon->backup_schedule.enabled);
  EXPECT_EQ(s.daemon->backup_schedule.interval_hours, 6u);
  EXPECT_EQ(s.daemon->backup_schedule.backup_type, "full");
  EXPECT_FALSE(s.daemon->backup_schedule.backup_time.has_value());

  // The unknown key `future` is skipped, and the section's other fields keep their defaults.
  auto lan = toml("[lan]\npath = \"//nas/b\"\nfuture = 1\n");
  EXPECT_FALSE(lan.lan.enabled);
  EXPECT_EQ(lan.lan.path, "//nas/b");

  // Only os_mb and max_mb are given. The other numbers expected below, 400, 2048 and 600 for the
  // reserves and 96 and 256 for the service, are the defaults of the fields left out.
  auto perf = toml("[performance.reserves]\nos_mb = 3000\n[performance.services.zelv-pelvan]\nmax_mb = 512\n");
  ASSERT_TRUE(perf.performance.reserves);
  EXPECT_EQ(*perf.performance.reserves, (ReserveConfig{3000, 400, 2048, 600}));
  EXPECT_EQ(perf.performance.services.at("zelv-pelvan"), (ServiceMemory{96, 512, 256, std::nullopt, GcKind::Default, {}}));
  // A header with nothing under it still counts as given: the reserves are set, with default
  // values. An optional that holds nothing would not compare equal to a record.
  EXPECT_EQ(toml("[performance.reserves]\n").performance.reserves, ReserveConfig{});
}

TEST_F(ConfigModel, Rejections) {
  struct Case {
    const char* doc;
    const char* needle;
  };
  // The numbers lie just outside or well outside their types: 70000 is over the 65535 of a u16,
  // and 4294967296 is one more than a u32 holds. Such values are reported as an invalid type, not
  // cut down to fit. Variant names are case-sensitive, so `Native` and `G1` are refused.
  const Case cases[] = {
      {"deployment_mode = \"Native\"", "unknown variant, expected `docker` or `native` (in `deployment_mode`)"},
      {"mysql_port = 70000", "invalid type: integer, expected u16 (in `mysql_port`)"},
      {"mysql_port = -1", "invalid type: integer, expected u16"},
      {"mysql_port = \"3306\"", "invalid type: string, expected u16"},
      {"[daemon]\ntelemetry_interval_minutes = 4294967296", "expected u32"},
      {"backup_enabled = \"yes\"", "expected a boolean"},
      {"daemon = 5", "expected struct DaemonConfig"},
      {"[performance.services.x]\ngc = \"G1\"", "unknown variant, expected one of `default`, `serial`, `g1`"},
      {"[performance.services.x]\nmin_mb = -5", "expected u64"},
      {"hospital_code = \"a\"\nhospital_code = \"b\"", "TOML parse error at line 2"},
      {"this is not toml", "TOML parse error at line 1, column"},
  };
  for (const auto& c : cases) {
    std::string err = toml_error(c.doc);
    EXPECT_NE(err.find(c.needle), std::string::npos) << c.doc << "\n→ " << err;
    // A value of the wrong type is found in a document that parsed well, yet its message must
    // start with a position just as a syntax error does.
    EXPECT_TRUE(err.starts_with("TOML parse error at line ")) << err;
  }
  // The message points at the bad value and names its key path.
  std::string err = toml_error("hospital_code = \"x\"\n[daemon]\nport = 99999\n");
  // Column 8 is where the value starts: `port = ` takes up the first seven columns.
  EXPECT_TRUE(err.starts_with("TOML parse error at line 3, column 8")) << err;
  EXPECT_NE(err.find("daemon.port"), std::string::npos) << err;
}

// The file holds the MySQL password and the API key, and its errors reach the daemon's
// log, the log viewer and the terminal: they say where and which key, never a value.
TEST_F(ConfigModel, ErrorsNameTheLineColumnAndKeyButNoValue) {
  // `where` and `key` say what a message must hold, and the checks at the end of the loop what it
  // must not. The cases cover both ways to fail: text that is not TOML, such as an open quote, and
  // good TOML with a value of the wrong type or an unknown variant.
  struct Case {
    std::string doc;
    std::string where;  // the start of the message
    std::string key;    // "" when the line names none
  };
  const std::string head = "hospital_code = \"H1\"\n";
  for (const auto& c : std::initializer_list<Case>{
           {head + "mysql_password = \"hunter2-secret\n", "TOML parse error at line 2, column", "mysql_password"},
           {head + "mysql_password = hunter2-secret\n", "TOML parse error at line 2, column", "mysql_password"},
           {head + "mysql_password = 'hunter2-secret' x\n", "TOML parse error at line 2, column", "mysql_password"},
           {head + "[daemon]\nport = 9090\napi_key = \"hunter2-secret\"\"\n", "TOML parse error at line 4, column",
            "daemon.api_key"},
           {head + "mysql_password = 123456789\n", "TOML parse error at line 2, column 18", "mysql_password"},
           {head + "[daemon]\napi_key = [\"hunter2-secret\"]\n", "TOML parse error at line 3, column 11", "daemon.api_key"},
           {head + "deployment_mode = \"hunter2-secret\"\n", "TOML parse error at line 2, column 19", "deployment_mode"},
           {head + "hunter2-secret\n", "TOML parse error at line 2, column", ""},
       }) {
    // Where a full column is given it is that of the value: 14 characters of `mysql_password` and
    // 3 of ` = ` put it at 18. The last document has its text where a key belongs, so the message
    // may not name a key: that would repeat the text.
    const std::string err = toml_error(c.doc);
    EXPECT_TRUE(err.starts_with(c.where)) << c.doc << "\n→ " << err;
    if (!c.key.empty()) EXPECT_NE(err.find("`" + c.key + "`"), std::string::npos) << c.doc << "\n→ " << err;
    // Searching for the first part alone also catches a message that quotes only a piece of the
    // value. The number needs a search of its own, as its document has no such text.
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << c.doc << "\n→ " << err;
    EXPECT_EQ(err.find("123456789"), std::string::npos) << c.doc << "\n→ " << err;
  }
}

// Pins the order of keys, the blank line before each section and what is left out. Optional values
// that are unset, such as jars_dir, the daemon section and the reserves, get no line, since TOML
// has no null. The services table keeps its header even when it is empty.
TEST_F(ConfigModel, ExactTomlOfTheDefaultRecord) {
  auto text = config_to_toml(default_config());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "hospital_code = \"\"\n"
            "server_ip = \"\"\n"
            "docker_compose_path = \"/opt/zelv/docker/docker-compose.yml\"\n"
            "backup_enabled = true\n"
            "telemetry_enabled = true\n"
            "mysql_host = \"127.0.0.1\"\n"
            "mysql_port = 3306\n"
            "mysql_user = \"root\"\n"
            "mysql_password = \"\"\n"
            "auto_update_enabled = true\n"
            "release_channel = \"stable\"\n"
            "deployment_mode = \"docker\"\n"
            "jar_history_keep = 3\n"
            "docker_log_dirs = []\n"
            "setup_completed = false\n"
            "production_mode = false\n"
            "\n[lan]\n"
            "enabled = false\n"
            "path = \"\"\n"
            "binlog_enabled = false\n"
            "\n[performance]\n"
            "enabled = true\n"
            "auto_tune = true\n"
            "exit_on_oom = false\n"
            "\n[performance.services]\n");
}

TEST_F(ConfigModel, ExactTomlWithDaemonListsAndPaths) {
  ZentrixConfig c = default_config();
  // A backslash makes the writer choose single quotes, in which TOML takes backslashes as they
  // stand. The next path also has an apostrophe, which would end such a string, so it is expected
  // in triple single quotes.
  c.docker_compose_path = R"(C:\ZelvDocker\docker-compose.yml)";
  c.jars_dir = R"(D:\it's\jars)";
  // Two entries are written one to a line, each with a comma after it; a list of one, like
  // extra_flags below, stays on a single line.
  c.docker_log_dirs = {"/var/log/a", "/var/log/b"};
  c.daemon = default_daemon_config();
  // A double quote without a backslash beside it keeps the usual double-quoted form and is
  // escaped.
  c.daemon->api_key = "key\"1";
  c.performance.services["zelv-pelvan"] = ServiceMemory{96, 512, 256, std::nullopt, GcKind::G1, {"-Dx=1"}};
  auto text = config_to_toml(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "hospital_code = \"\"\n"
            "server_ip = \"\"\n"
            "docker_compose_path = 'C:\\ZelvDocker\\docker-compose.yml'\n"
            "backup_enabled = true\n"
            "telemetry_enabled = true\n"
            "mysql_host = \"127.0.0.1\"\n"
            "mysql_port = 3306\n"
            "mysql_user = \"root\"\n"
            "mysql_password = \"\"\n"
            "auto_update_enabled = true\n"
            "release_channel = \"stable\"\n"
            "deployment_mode = \"docker\"\n"
            "jars_dir = '''D:\\it's\\jars'''\n"
            "jar_history_keep = 3\n"
            "docker_log_dirs = [\n"
            "    \"/var/log/a\",\n"
            "    \"/var/log/b\",\n"
            "]\n"
            "setup_completed = false\n"
            "production_mode = false\n"
            "\n[daemon]\n"
            "port = 9090\n"
            "api_key = \"key\\\"1\"\n"
            "telemetry_interval_minutes = 15\n"
            "\n[daemon.backup_schedule]\n"
            "enabled = true\n"
            "interval_hours = 24\n"
            "backup_type = \"full\"\n"
            "backup_time = \"02:00\"\n"
            "\n[lan]\n"
            "enabled = false\n"
            "path = \"\"\n"
            "binlog_enabled = false\n"
            "\n[performance]\n"
            "enabled = true\n"
            "auto_tune = true\n"
            "exit_on_oom = false\n"
            "\n[performance.services]\n"
            "\n[performance.services.zelv-pelvan]\n"
            "min_mb = 96\n"
            "max_mb = 512\n"
            "metaspace_mb = 256\n"
            "gc = \"g1\"\n"
            "extra_flags = [\"-Dx=1\"]\n");
  // The exact text alone would not show that the quoting chosen above is read back as the same
  // value.
  EXPECT_EQ(toml(*text), c);
}

// Values that are hard to quote, and optional values whose unset state must survive, are written
// and read back in both forms. The records are compared whole, so a lost escape or a default
// filled in by the reader fails the test.
TEST_F(ConfigModel, RoundTripsOfUnusualRecords) {
  ZentrixConfig c = default_config();
  c.hospital_code = "multi\nline\ttext";
  c.server_ip = "tab\\and\tbackslash";
  // Set but empty is not the same as unset, so the writer has to give this key a line.
  c.gcs_credentials_path = "";
  c.deployment_mode = DeploymentMode::Native;
  c.docker_log_dirs = {"one\\only"};
  c.daemon = default_daemon_config();
  c.daemon->backup_schedule.backup_time.reset();
  c.performance.reserves = ReserveConfig{1, 2, 3, 4};
  c.performance.services["a b"] = ServiceMemory{1, 2, 3, 4, GcKind::Serial, {}};
  // Service names are table keys, which have no multi-line or quote-and-backslash form.
  for (const char* name : {"line\nbreak", "C:\\it's", "both\\'\nkinds", "\"quoted\"", "'''", "tab\tbell\x07"}) {
    // The names are awkward as keys, not as values: each service name becomes part of a table
    // header, where a line break, quote or control character has to be escaped.
    c.performance.services[name] = ServiceMemory{};
  }
  auto text = config_to_toml(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("docker_log_dirs = ['one\\only']\n"), std::string::npos) << *text;
  // No backup_time line is how an unset time is stored. The comparison below then shows that the
  // reader does not put the default 02:00 in its place.
  EXPECT_EQ(text->find("backup_time"), std::string::npos);
  EXPECT_EQ(toml(*text), c);

  auto json = config_from_json(config_to_json(c));
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, c);
}

// Both readers must answer a deeply nested document with an error. One that recursed as deep as
// its input goes could run out of stack instead.
TEST_F(ConfigModel, NestingDepthIsBounded) {
  // Each dot opens one more table: a depth of 3 gives `x.x.x = 1`.
  auto dotted = [](std::size_t depth) {
    std::string key = "x";
    for (std::size_t i = 1; i < depth; ++i) key += ".x";
    return key + " = 1\n";
  };
  // A depth of 2 gives `{"x": [[]]}`, so the object around the arrays adds one level to the count.
  auto arrays = [](std::size_t depth) {
    return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  for (std::size_t depth : {4'000u, 20'000u}) {
    auto t = config_from_toml(dotted(depth));
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().find("nesting deeper than 128 levels"), std::string::npos) << t.error();
    auto j = config_from_json_text(arrays(depth));
    ASSERT_FALSE(j);
    EXPECT_NE(j.error().find("nesting deeper than 128 levels"), std::string::npos) << j.error();
  }
  // Unknown keys nested well past any record still read.
  EXPECT_TRUE(config_from_toml(dotted(100)));
  // With the object around them these are 101 levels, still within the 128. The key `x` is not one
  // of the record's, so this also shows that unknown content may nest deeper than the record
  // itself does.
  EXPECT_TRUE(config_from_json_text(arrays(100)));
}

TEST_F(ConfigModel, UnwritableValue) {
  ZentrixConfig c = default_config();
  // This is 2 to the power of 63, one more than a signed 64-bit integer holds, and TOML integers
  // are signed. The writer must fail and name the key rather than store a number that wrapped to a
  // negative one.
  c.jar_history_keep = 9223372036854775808ULL;
  auto text = config_to_toml(c);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("jar_history_keep"), std::string::npos);
}

// JSON writes an unset optional as null where TOML leaves the key out, so every key is present
// whatever is set. A map without entries is an empty object, not null.
TEST_F(ConfigModel, JsonForms) {
  Json j = config_to_json(default_config());
  EXPECT_TRUE(j["daemon"].is_null());
  EXPECT_TRUE(j["jars_dir"].is_null());
  EXPECT_TRUE(j["performance"]["reserves"].is_null());
  EXPECT_TRUE(j["performance"]["services"].is_object() && j["performance"]["services"].empty());
  EXPECT_EQ(j["deployment_mode"], "docker");
  // The ordered JSON type keeps keys in the order they were written, which is what gives the first
  // and last key a meaning here. A new top-level setting changes the count.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 25u);
  EXPECT_EQ(keys.front(), "hospital_code");
  EXPECT_EQ(keys.back(), "performance");

  // For an optional setting null means unset, while an empty string is a value and is kept.
  auto null_daemon = config_from_json_text(R"({"daemon": null, "jars_dir": ""})");
  ASSERT_TRUE(null_daemon);
  EXPECT_FALSE(null_daemon->daemon);
  EXPECT_EQ(null_daemon->jars_dir, "");

  struct Case {
    const char* text;
    const char* needle;
  };
  // Unlike the TOML messages, these may quote the value they refuse, such as `Docker` or `3306.5`.
  const Case bad[] = {
      {R"({"hospital_code": "a", "hospital_code": "b"})", "duplicate field `hospital_code`"},
      {R"({"lan": {"path": "a", "path": "b"}})", "duplicate field `path`"},
      {R"({"mysql_port": 3306.5})", "invalid type: floating point `3306.5`, expected u16"},
      {R"({"deployment_mode": "Docker"})", "unknown variant `Docker`"},
      {R"({"lan": [true, "p", false, 1]})", "invalid length 4, expected struct LanConfig with 3 elements"},
      {R"([])", ""},  // the array form with no values is the defaults
  };
  for (const auto& c : bad) {
    auto r = config_from_json_text(c.text);
    // An empty needle marks the one text in the table that must read. It has to skip the rest of
    // the loop, because there is no error to search.
    if (std::string(c.needle).empty()) {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " → " << r.error();
  }
  // Unknown keys with duplicates of their own are skipped, not refused.
  EXPECT_TRUE(config_from_json_text(R"({"extra": 1, "extra": 2})"));

  // An array gives a section's fields by position: enabled, then path. The third, binlog_enabled,
  // is left out and takes its default; a fourth value is refused, as the table above shows.
  auto lan_array = config_from_json_text(R"({"lan": [true, "//nas"]})");
  ASSERT_TRUE(lan_array);
  EXPECT_TRUE(lan_array->lan.enabled);
  EXPECT_EQ(lan_array->lan.path, "//nas");
  EXPECT_FALSE(lan_array->lan.binlog_enabled);
}

// The performance section can also be read and written by itself, with the same rules: left-out
// fields take defaults, null unsets an optional, and a number is not taken for a boolean.
TEST_F(ConfigModel, PerformanceJson) {
  auto empty = performance_from_json_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, default_performance_config());
  auto with_null = performance_from_json_text(R"({"reserves": null, "services": {"s": {"direct_mb": null, "gc": "serial"}}})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->reserves);
  EXPECT_EQ(with_null->services.at("s").gc, GcKind::Serial);
  EXPECT_FALSE(with_null->services.at("s").direct_mb);
  Json j = performance_to_json(*with_null);
  // An unset direct_mb is still written, as null, and a service without flags gets an empty array,
  // so a reader of the JSON finds both keys.
  EXPECT_TRUE(j["services"]["s"]["direct_mb"].is_null());
  EXPECT_EQ(j["services"]["s"]["extra_flags"], Json::array());
  EXPECT_FALSE(performance_from_json_text(R"({"enabled": 1})"));
}

// The display text is capitalised and must not be stored: the reader accepts only the lower-case
// form that deployment_mode_text gives. No default path is involved, so the fixture is not needed.
TEST(DeploymentMode, Texts) {
  EXPECT_EQ(display_deployment_mode(DeploymentMode::Docker), "Docker");
  EXPECT_EQ(display_deployment_mode(DeploymentMode::Native), "Native");
  EXPECT_EQ(deployment_mode_text(DeploymentMode::Native), "native");
}

}  // namespace
}  // namespace zentrix::config
