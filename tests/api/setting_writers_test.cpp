// The same hostile values through every writer of zentrix.toml: the daemon's routes, the
// page's save commands, the settings pull, the detected environment, and the two file
// writers the setup steps, the wizard, sync and the installer use. None is stored, the
// refusal names the key and never the value, and a value stored by hand that a request
// does not touch blocks no writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "commands/environment_detection.h"
#include "commands/settings_pull.h"
#include "config/store.h"
#include "support/api_daemon.h"
#include "support/command_call.h"
#include "support/test_env.h"

namespace zentrix {
namespace {

using Json = nlohmann::ordered_json;

// One row of the table: key picks the setting, and value is the text a writer must turn down. A
// new key needs a branch in set() as well, or the row ends in its FAIL().
struct Hostile {
  const char* what;
  std::string key;  // dotted, as the file names it
  std::string value;
};

// Built once, on the first call, and shared by reference between two tests. One feeds the rows to
// the writers singly; the other puts them all into a single configuration in table order, so for a
// key with several rows the last one stays: mysql_user ends as the line separator value and
// zelv_data_path as /var/lib/zelv-zentrix/env.
const std::vector<Hostile>& hostile_values() {
  static const std::vector<Hostile> values{
      {"escape code in the user", "mysql_user", "zelv\x1b[2J"},
      {"bell in the password", "mysql_password", "pw\x07x"},
      {"line separator in the user", "mysql_user", "a\u2028b"},
      {"DEL in the channel", "release_channel", "stable\x7f"},
      {"slash in the hospital code", "hospital_code", "a/b"},
      {"server_ip that is no address", "server_ip", "10.0.0.1;x"},
      {"line break in server_ip", "server_ip", "10.0.0.1\nzelv.x=1"},
      {"option as the MySQL host", "mysql_host", "--init-command=x"},
      {"root as data folder", "zelv_data_path", "/"},
      {"way up as data folder", "zelv_data_path", "/srv/../etc"},
      {"nginx syntax in the data folder", "zelv_data_path", "/srv/zelv/d;ata{}"},
      {"the base folder of an installation as data folder", "zelv_data_path", "/var/lib/zelv-zentrix"},
      {"a folder in that base folder as data folder", "zelv_data_path", "/var/lib/zelv-zentrix/env"},
      {"root as log folder", "native_logs_dir", "/"},
      {"relative JAR folder", "jars_dir", "../../etc"},
      {"shell start-up file as compose file", "docker_compose_path", "/home/zelv/.bashrc"},
      {"line break in the backup type", "daemon.backup_schedule.backup_type", "full\nforged"},
      {"unknown backup type", "daemon.backup_schedule.backup_type", "weekly"},
      {"line break in a JVM flag", "performance.services.zelv-orv.extra_flags", "-Dx=1\nforged"},
  };
  return values;
}

// The key and value as a JSON body of settings: {"a": {"b": value}}; a JVM flag as a list.
Json body_of(const std::string& key, const std::string& value) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto dot = key.find('.', start);
    // On the last part dot is npos, and npos - start is still far longer than what remains, so
    // substr() stops at the end of the key.
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Json body = parts.back() == "extra_flags" ? Json::array({value}) : Json(value);
  // Wraps from the innermost name outwards. For daemon.backup_schedule.backup_type and weekly,
  // body goes from "weekly" to {"backup_type": "weekly"}, then gains backup_schedule and last
  // daemon around it. Splitting at dots alone leaves zelv-orv as one name.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) body = Json{{*it, body}};
  return body;
}

// Needs a configuration whose daemon section is present, because the backup type is set through
// c.daemon. The function has to return void: FAIL() ends it with a bare return, and the caller
// then carries on with a failure recorded.
void set(config::ZentrixConfig& c, const std::string& key, const std::string& value) {
  if (key == "mysql_user") c.mysql_user = value;
  else if (key == "mysql_password") c.mysql_password = value;
  else if (key == "release_channel") c.release_channel = value;
  else if (key == "hospital_code") c.hospital_code = value;
  else if (key == "server_ip") c.server_ip = value;
  else if (key == "mysql_host") c.mysql_host = value;
  else if (key == "zelv_data_path") c.zelv_data_path = value;
  else if (key == "native_logs_dir") c.native_logs_dir = value;
  else if (key == "jars_dir") c.jars_dir = value;
  else if (key == "docker_compose_path") c.docker_compose_path = value;
  else if (key == "daemon.backup_schedule.backup_type") c.daemon->backup_schedule.backup_type = value;
  else if (key == "performance.services.zelv-orv.extra_flags") c.performance.services["zelv-orv"].extra_flags = {value};
  else FAIL() << "no setter for " << key;
}

// What a writer did with one value: whether it was refused, and the text it answered.
struct Outcome {
  bool refused = false;
  std::string text;
};

struct Writer {
  const char* name;
  std::vector<std::string> keys;  // empty: every key
  // Some of these functions hold references to the test's daemon and helper lambdas, so a Writer
  // must not outlive the test body that builds it.
  std::function<Outcome(const std::string& key, const std::string& value)> write;
};

TEST(SettingWriters, NoWriterStoresAHostileValue) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.server_ip = "10.0.0.5";
    c.mysql_user = "";
    c.zelv_data_path = "/srv/zelv/data";
  });
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  // Set before the first write and read back at the end: a setting that no request names has to
  // survive the whole run of refusals.
  test::change_config([](config::ZentrixConfig& c) { c.daemon->api_key = "stored-key"; });

  // Only 422 counts as a refusal. A 400 or a 500 leaves refused false and fails the case, even if
  // nothing was stored.
  const auto put = [&](const char* target, const Json& body) {
    auto r = daemon.put(target, body.dump());
    return Outcome{r.status == 422, r.body};
  };
  // A command has no status code, so the outcome is read from the start of its answer: "error "
  // for a refusal, as against the "ok null" of a command that saved.
  const auto gui = [](const char* command, const char* arg, const Json& value) {
    const std::string answer = test::command_answer(command, Json{{arg, value}}.dump());
    return Outcome{answer.starts_with("error "), answer};
  };
  const auto in_file = [](const std::function<Status()>& save) {
    auto saved = save();
    return Outcome{!saved, saved ? std::string() : saved.error().to_string()};
  };
  // A writer with keys meets just the rows it can carry: the settings pull gets 7 of the 19, two
  // for server_ip and five for zelv_data_path, and the schedule route gets two.
  const std::vector<Writer> writers{
      {"PUT /api/config", {}, [&](const std::string& k, const std::string& v) { return put("/api/config", body_of(k, v)); }},
      {"PUT /api/backup/schedule",
       {"daemon.backup_schedule.backup_type"},
       [&](const std::string&, const std::string& v) { return put("/api/backup/schedule", Json{{"backup_type", v}}); }},
      {"PUT /api/performance",
       {"performance.services.zelv-orv.extra_flags"},
       [&](const std::string& k, const std::string& v) { return put("/api/performance", body_of(k, v)["performance"]); }},
      {"save_config", {}, [&](const std::string& k, const std::string& v) { return gui("save_config", "config", body_of(k, v)); }},
      {"save_performance_config",
       {"performance.services.zelv-orv.extra_flags"},
       [&](const std::string& k, const std::string& v) {
         // The command takes the section's content, so the outer name is peeled off:
         // {"performance": {"services": ...}} is sent as {"services": ...}.
         return gui("save_performance_config", "performance", body_of(k, v)["performance"]);
       }},
      {"settings pull",
       {"server_ip", "zelv_data_path"},
       [](const std::string& k, const std::string& v) {
         // The cloud settings carry zelv_data_path under the name data_location, hence the choice
         // of field by key. This lambda does not save c, so the refusal is judged by the result:
         // changed stays false and exactly one warning is given.
         commands::CloudSettings settings;
         (k == "server_ip" ? settings.server_ip : settings.data_location) = v;
         auto c = config::load_config().value();
         const auto applied = commands::apply_cloud_settings(c, settings);
         return Outcome{!applied.changed && applied.warnings.size() == 1,
                        applied.warnings.empty() ? std::string() : applied.warnings.front()};
       }},
      {"apply detected environment",
       {"hospital_code", "server_ip", "mysql_user", "mysql_password"},
       [](const std::string& k, const std::string& v) {
         detection::EnvDetectionResult detected;
         // Both parts must exist before a field is assigned through them, and only the field of
         // the key under test gets a value.
         detected.hospital_info.emplace();
         detected.database.emplace();
         if (k == "hospital_code") detected.hospital_info->code = v;
         if (k == "server_ip") detected.hospital_info->server_ip = v;
         if (k == "mysql_user") detected.database->username = v;
         if (k == "mysql_password") detected.database->password = v;
         config::ZentrixConfig c = config::default_config();
         c.mysql_user.clear();
         const auto result = commands::apply_detection_to_config(detected, c, [](auto&&...) { return true; });
         // The refused list must hold exactly this key, spelt as the file names it. The
         // detection's own field names, code and username, would not match.
         return Outcome{result.applied.empty() && result.refused == std::vector<std::string>{k},
                        c == [] {
                          config::ZentrixConfig empty = config::default_config();
                          empty.mysql_user.clear();
                          return empty;
                        }()
                            ? std::string()
                            : std::string("changed")};
       }},
      {"update_config (setup steps, wizard, sync, credentials)",
       {},
       [&](const std::string& k, const std::string& v) {
         return in_file([&] {
           return config::update_config([&](config::ZentrixConfig& c) -> Status {
             set(c, k, v);
             // The callback itself always succeeds, so a failed Status can only come from
             // update_config.
             return {};
           });
         });
       }},
      {"write_config (setup steps, wizard)",
       {},
       [&](const std::string& k, const std::string& v) {
         return in_file([&] {
           auto c = config::load_config().value();
           set(c, k, v);
           return config::write_config(c);
         });
       }},
  };

  for (const auto& writer : writers) {
    for (const auto& h : hostile_values()) {
      if (!writer.keys.empty() && std::find(writer.keys.begin(), writer.keys.end(), h.key) == writer.keys.end()) continue;
      SCOPED_TRACE(std::string(writer.name) + ": " + h.what);
      const std::string before = test::config_file_text();
      const Outcome out = writer.write(h.key, h.value);
      EXPECT_TRUE(out.refused) << out.text;
      // Compares the text and not the parsed settings, so a refusal that still rewrote the file in
      // another layout would fail.
      EXPECT_EQ(test::config_file_text(), before);
      // For the rows whose value is / this means the answer may hold no slash at all, not even in
      // a path or a route name.
      EXPECT_EQ(out.text.find(h.value), std::string::npos) << out.text;
      // Catches a value that comes back in altered form: full\nforged with its line break escaped
      // no longer matches the check above, but forged still does.
      EXPECT_EQ(out.text.find("forged"), std::string::npos) << out.text;
    }
  }
  EXPECT_EQ(config::load_config().value().daemon->api_key, "stored-key");
}

// A key the settings do not have (the dotted name the messages use, a misspelt one) is
// refused by name by every writer that takes keys, rather than answered as saved while
// nothing was stored; the settings as they are read are taken back whole.
TEST(SettingWriters, AnUnknownKeyIsRefusedByName) {
  test::TempBaseDir base;
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  struct Body {
    Json body;
    // A part of the message, enough to prove that the offending name is told. The nested rows for
    // lan and daemon also pin the section it was found in.
    std::string named;
  };
  // The first row is one top-level key with a dot in its name, not path inside lan. The last pairs
  // a valid hospital_code with a misspelt key: the body is refused as a whole, so H2 must not
  // reach the file either.
  const std::vector<Body> bodies = {
      {Json{{"lan.path", "/srv/zelv/lan"}}, "unknown field `lan.path`"},
      {Json{{"lan", {{"pth", "/srv/zelv/lan"}}}}, "unknown field `pth` (in `lan`)"},
      {Json{{"daemon", {{"backup_schedule", {{"backup_tme", "02:00"}}}}}},
       "unknown field `backup_tme` (in `daemon.backup_schedule`)"},
      {Json{{"performance", {{"services", {{"zelv-orv", {{"max_mbs", 512}}}}}}}}, "unknown field `max_mbs`"},
      {Json{{"hospital_code", "H2"}, {"zelv_data", "/srv/zelv/data"}}, "unknown field `zelv_data`"},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.body.dump());
    const std::string before = test::config_file_text();
    auto put = daemon.put("/api/config", b.body.dump());
    EXPECT_EQ(put.status, 422) << put.body;
    EXPECT_NE(put.body.find(b.named), std::string::npos) << put.body;
    const std::string saved = test::command_answer("save_config", Json{{"config", b.body}}.dump());
    EXPECT_TRUE(saved.starts_with("error ")) << saved;
    EXPECT_NE(saved.find(b.named), std::string::npos) << saved;
    EXPECT_EQ(test::config_file_text(), before);
  }
  // What the API and the page read goes back as it is.
  auto got = daemon.get("/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  // The body holds the settings as the route gives them out, so the test fails as soon as GET
  // returns a field that PUT does not know.
  Json whole = Json::parse(got.body);
  whole["hospital_code"] = "H3";
  auto put = daemon.put("/api/config", whole.dump());
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(config::load_config().value().hospital_code, "H3");
  whole["hospital_code"] = "H4";
  const std::string saved = test::command_answer("save_config", Json{{"config", whole}}.dump());
  EXPECT_FALSE(saved.starts_with("error ")) << saved;
  EXPECT_EQ(config::load_config().value().hospital_code, "H4");
}

// A file edited by hand holds values the writers refuse; a request that leaves them alone
// is saved all the same, and they stay as they were.
TEST(SettingWriters, AValueStoredByHandBlocksNoOtherChange) {
  test::TempBaseDir base;
  test::ApiDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  test::hand_edit_config([](config::ZentrixConfig& c) {
    for (const auto& h : hostile_values()) set(c, h.key, h.value);
  });
  const auto hand_edited = config::load_config().value();

  auto got = daemon.get("/api/config");
  ASSERT_EQ(got.status, 200);
  Json round_trip = test::json_of(got);
  // The body now returns the hand-edited values unchanged next to one real change; release_channel
  // itself held one of them, and beta replaces it.
  round_trip["release_channel"] = "beta";
  EXPECT_EQ(daemon.put("/api/config", round_trip.dump()).status, 200);
  EXPECT_EQ(daemon.put("/api/config", R"({"mysql_port": 3307})").status, 200);
  // The backup_type beside it in the same section is weekly by now, which this route refuses when
  // a request names it.
  EXPECT_EQ(daemon.put("/api/backup/schedule", R"({"interval_hours": 5})").status, 200);
  EXPECT_EQ(test::command_answer("save_config", R"({"config": {"backup_enabled": false}})"), "ok null");
  EXPECT_EQ(test::command_answer("mark_setup_completed"), "ok null");
  ASSERT_TRUE(config::update_config([](config::ZentrixConfig& c) -> Status {
    c.telemetry_enabled = false;
    return {};
  }));

  // The six changes made above and nothing else: comparing whole configurations catches a
  // hand-edited value that was dropped or mended on the way as well as a change that was lost.
  auto want = hand_edited;
  want.release_channel = "beta";
  want.mysql_port = 3307;
  want.daemon->backup_schedule.interval_hours = 5;
  want.backup_enabled = false;
  want.setup_completed = true;
  want.telemetry_enabled = false;
  EXPECT_EQ(config::load_config().value(), want);
}

}  // namespace
}  // namespace zentrix
