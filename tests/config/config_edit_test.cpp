// Settings received as JSON over the stored ones: what a body leaves out stays, what it
// gives (or nulls) is taken as a whole record takes it, masked secrets stand for the
// stored ones, and text settings with control characters are refused.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/record_reader.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "support/test_env.h"

namespace zentrix::config {
namespace {

using Json = nlohmann::ordered_json;

// Both secrets, both service entries and the reserves are filled in, so an edit that drops or
// resets one of them shows up when a result is compared with this record.
ZentrixConfig stored_record() {
  ZentrixConfig c = default_config();
  c.hospital_code = "H1";
  c.server_ip = "10.0.0.5";
  // Both secrets contain the word `secret`, which the mask test searches for in the shown record;
  // keep it in any new value.
  c.mysql_password = "db-secret";
  c.gcs_credentials_path = "/keys/k.json";
  c.zelv_data_path = "/data";
  DaemonConfig d = default_daemon_config();
  d.port = 9191;
  d.api_key = "api-secret";
  d.backup_schedule.interval_hours = 6;
  // The default schedule has a backup_time of 02:00. It is cleared here so that an edit which
  // fills in defaults, instead of keeping what is stored, brings the time back and fails the
  // comparison.
  d.backup_schedule.backup_time.reset();
  c.daemon = d;
  c.lan.path = "/mnt/lan";
  c.performance.reserves = ReserveConfig{1, 2, 3, 4};
  c.performance.services["zelv-orv"].max_mb = 900;
  c.performance.services["zelv-pacs"].max_mb = 700;
  return c;
}

// A body that is not JSON and a body that does not fit the record both come back as the error of
// the one result, so a test of a refusal has to look at the message to tell them apart.
base::ReadResult<ZentrixConfig> over(const ZentrixConfig& stored, std::string_view body) {
  auto doc = base::parse_json_doc(body);
  if (!doc) return std::unexpected(doc.error());
  return config_over_json(stored, *doc);
}

// Each case gives its expected result as a change to the stored record, and the whole records are
// compared, so a field that moved without being named in the body fails the case too.
TEST(ConfigEdit, ABodyChangesOnlyWhatItGives) {
  const ZentrixConfig stored = stored_record();
  struct Case {
    const char* body;
    std::function<void(ZentrixConfig&)> expect;  // applied to the stored record
  };
  const Case cases[] = {
      {"{}", [](ZentrixConfig&) {}},
      {R"({"gcs_credentials_path": null})", [](ZentrixConfig& c) { c.gcs_credentials_path.reset(); }},
      {R"({"daemon": null})", [](ZentrixConfig& c) { c.daemon.reset(); }},
      // Inside sections too: the port and the key stay.
      {R"({"daemon": {"backup_schedule": {"enabled": false}}})",
       [](ZentrixConfig& c) { c.daemon->backup_schedule.enabled = false; }},
      {R"({"lan": {"enabled": true}})", [](ZentrixConfig& c) { c.lan.enabled = true; }},
      {R"({"performance": {"reserves": {"os_mb": 10}}})", [](ZentrixConfig& c) { c.performance.reserves->os_mb = 10; }},
      // A map given is the whole map, its entries read as whole records.
      {R"({"performance": {"services": {"zelv-orv": {"min_mb": 64}}}})",
       [](ZentrixConfig& c) {
         // Clearing first says that the stored zelv-pacs entry must go, and that zelv-orv must
         // lose its stored max_mb of 900: the entry made on the next line starts from the defaults
         // and has only min_mb set to 64.
         c.performance.services.clear();
         c.performance.services["zelv-orv"].min_mb = 64;
       }},
      // The secrets as GET shows them stand for the stored ones.
      {R"({"mysql_password": "********", "daemon": {"api_key": "********"}})", [](ZentrixConfig&) {}},
      {R"({"mysql_password": "new", "daemon": {"api_key": "new-key"}})",
       [](ZentrixConfig& c) {
         // Only the mask text keeps a stored secret; other text in its place replaces it.
         c.mysql_password = "new";
         c.daemon->api_key = "new-key";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ZentrixConfig want = stored;
    c.expect(want);
    auto got = over(stored, c.body);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
  }
}

TEST(ConfigEdit, ASectionNotStoredReadsAsAWholeOne) {
  ZentrixConfig stored = default_config();
  // The case needs a stored record with no daemon section, which is what the defaults give.
  ASSERT_FALSE(stored.daemon);
  auto got = over(stored, R"({"daemon": {"port": 9300, "api_key": "********", "backup_schedule": {}}})");
  ASSERT_TRUE(got) << got.error();
  // The same section without the masked key, read as a whole record, is the measure: the mask must
  // add nothing of its own, so the eight asterisks never become the key.
  auto whole = config_from_json_text(R"({"daemon": {"port": 9300, "backup_schedule": {}}})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(got->daemon, whole->daemon);
  EXPECT_EQ(got->daemon->api_key, "");  // no stored key for the mask to stand for
  // A schedule that is given but empty has no backup_time; the 02:00 of the default schedule is
  // not filled in.
  EXPECT_FALSE(got->daemon->backup_schedule.backup_time);
}

// The sent record differs from the stored one in a changed code, a time where none was stored, and
// a service taken out. Reading it over the defaults as well shows that no value was borrowed from
// the stored record.
TEST(ConfigEdit, AWholeRecordReadsTheSameOverAnyStoredOne) {
  ZentrixConfig sent = stored_record();
  sent.hospital_code = "H9";
  sent.daemon->backup_schedule.backup_time = "03:30";
  // The stored record still has this service, so it would survive if the services were merged
  // entry by entry.
  sent.performance.services.erase("zelv-pacs");
  auto got = over(stored_record(), config_to_json(sent).dump());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, sent);
  auto from_defaults = over(default_config(), config_to_json(sent).dump());
  ASSERT_TRUE(from_defaults);
  EXPECT_EQ(*from_defaults, sent);
}

TEST(ConfigEdit, ShapeErrorsAreTheReadersOwn) {
  // In turn: text for a number, a negative port, a number for text, a key given twice, and a
  // document that is not an object.
  for (const char* body : {R"({"mysql_port": "x"})", R"({"daemon": {"port": -1}})", R"({"lan": {"path": 1}})",
                           R"({"hospital_code": "a", "hospital_code": "b"})", R"("text")"}) {
    EXPECT_FALSE(over(stored_record(), body)) << body;
  }
  // A key the record does not have is named, never skipped as if it had been saved.
  for (const auto& [body, named] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"({"no_such_key": 1, "hospital_code": "H2"})", "unknown field `no_such_key`"},
           {R"({"lan.path": "/srv/zelv"})", "unknown field `lan.path`"},
           {R"({"lan": {"pth": "/srv/zelv"}})", "unknown field `pth` (in `lan`)"},
       }) {
    // This is stricter than config_from_json_text, which skips unknown keys. A dotted name such as
    // `lan.path` is one unknown key, not a way into the lan section.
    auto got = over(stored_record(), body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error(), named) << body;
  }
  // The record as it is shown reads back whole.
  EXPECT_TRUE(over(stored_record(), masked_config_json(stored_record()).dump()));
}

TEST(ConfigEdit, MaskShowsOnlyThatASecretIsSet) {
  ZentrixConfig c = stored_record();
  const Json masked = masked_config_json(c);
  EXPECT_EQ(masked["mysql_password"], "********");
  EXPECT_EQ(masked["daemon"]["api_key"], "********");
  // This searches the whole text, so a secret copied to some other key would be found as well. It
  // also relies on no key name containing the word.
  EXPECT_EQ(masked.dump().find("secret"), std::string::npos);
  Json unmasked = masked;
  unmasked["mysql_password"] = c.mysql_password;
  unmasked["daemon"]["api_key"] = c.daemon->api_key;
  EXPECT_EQ(unmasked, config_to_json(c));  // nothing else differs

  // An empty secret is not masked, so whoever reads the shown record can tell an unset secret from
  // a set one.
  c.mysql_password.clear();
  c.daemon->api_key.clear();
  EXPECT_EQ(masked_config_json(c), config_to_json(c));  // an empty secret shows as empty
  c.daemon.reset();
  EXPECT_TRUE(masked_config_json(c)["daemon"].is_null());
}

// Every kind of control character, in every text setting, is refused by the setting's
// name; the value is never repeated.
TEST(ConfigEdit, TextSettingsWithAControlCharacterAreRefusedByName) {
  // `change` puts the control character into one setting, and `key` is the full path the refusal
  // must name, with the service's name in it for a per-service setting.
  struct Case {
    std::function<void(ZentrixConfig&, const std::string&)> change;
    const char* key;
  };
  const Case cases[] = {
      {[](ZentrixConfig& c, const std::string& x) { c.server_ip = "10.0.0.1" + x; }, "server_ip"},
      {[](ZentrixConfig& c, const std::string& x) { c.mysql_password = "pw" + x; }, "mysql_password"},
      {[](ZentrixConfig& c, const std::string& x) { c.mysql_user = "zelv" + x; }, "mysql_user"},
      {[](ZentrixConfig& c, const std::string& x) { c.zelv_data_path = "/data" + x; }, "zelv_data_path"},
      {[](ZentrixConfig& c, const std::string& x) { c.docker_log_dirs = {"/a", "/b" + x}; }, "docker_log_dirs"},
      {[](ZentrixConfig& c, const std::string& x) { c.daemon->api_key = "k" + x; }, "daemon.api_key"},
      {[](ZentrixConfig& c, const std::string& x) { c.daemon->backup_schedule.backup_type = "full" + x; },
       "daemon.backup_schedule.backup_type"},
      {[](ZentrixConfig& c, const std::string& x) { c.lan.path = "/mnt/lan" + x; }, "lan.path"},
      {[](ZentrixConfig& c, const std::string& x) { c.release_channel = "stable" + x; }, "release_channel"},
      {[](ZentrixConfig& c, const std::string& x) {
         // Here the character stands in the middle of a flag, where the other cases have it at the
         // end of the text.
         c.performance.services["zelv-orv"].extra_flags = {"-Xss1m" + x + "-Dx=1"};
       },
       "performance.services.zelv-orv.extra_flags"},
  };
  // The NUL needs the count constructor: a plain \0 literal would convert to an empty string and
  // test nothing. The entries of two and three bytes are UTF-8 sequences, which a check for ASCII
  // control bytes alone would let through.
  const std::string controls[] = {"\n", "\r", std::string(1, '\0'), "\x1b[31m", "\v", "\a", "\t", "\x7f",
                                  "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff"};
  for (const auto& c : cases) {
    for (const auto& control : controls) {
      // Each pair starts from a new record, so that only the one setting differs from the stored
      // one and the refusal can name no other.
      ZentrixConfig config = stored_record();
      c.change(config, control);
      auto checked = check_changed_settings(stored_record(), config);
      ASSERT_FALSE(checked) << c.key;
      // The message is compared whole, which also proves that the value is not in it.
      EXPECT_EQ(checked.error().to_string(),
                std::string("Validation failed: `") + c.key + "` holds a control character or line break");
    }
  }
  // Quotes, spaces and letters outside ASCII must pass, so the check cannot simply refuse bytes
  // above 0x7f.
  ZentrixConfig fine = stored_record();
  fine.mysql_password = "spaces, quotes \" ' and ünïcode are fine";
  EXPECT_TRUE(check_changed_settings(stored_record(), fine));
}

TEST(ConfigEdit, SavingABodyWritesNothingItRefuses) {
  test::TempBaseDir base;
  ASSERT_TRUE(write_config(stored_record()));
  // EXPECT is used because an ASSERT cannot stand in a function that returns a value. The document
  // is read even after a failure, so bodies passed here must be well-formed JSON.
  const auto save = [](std::string_view body) {
    auto doc = base::parse_json_doc(body);
    EXPECT_TRUE(doc);
    return save_config_json(*doc);
  };
  // The file's text is compared after each refusal, so even a rewrite that loads as the same
  // record but is laid out differently would fail.
  const std::string before = test::read_text(config_path());
  using Kind = ConfigEditFailure::Kind;
  struct Refused {
    const char* body;
    Kind kind;
    const char* names;
  };
  // Unreadable is for a body that does not fit the record's shape, such as text for a port;
  // Refused is for one that reads well but holds a value a setting may not have.
  for (const Refused& r : std::initializer_list<Refused>{
           {R"({"mysql_port": "x"})", Kind::Unreadable, "mysql_port"},
           {R"({"performance": {"services": {"zelv-orv": {"extra_flags": ["-javaagent:/tmp/a.jar"]}}}})", Kind::Refused,
            "-javaagent:/tmp/a.jar"},
           {R"({"server_ip": "1.2.3.4\nX=1"})", Kind::Refused, "`server_ip`"},
       }) {
    auto saved = save(r.body);
    ASSERT_FALSE(saved) << r.body;
    EXPECT_EQ(saved.error().kind, r.kind) << r.body;
    EXPECT_NE(saved.error().error.to_string().find(r.names), std::string::npos) << saved.error().error.to_string();
    EXPECT_EQ(test::read_text(config_path()), before) << r.body;
  }
  // After the refusals a good body must still save, and only its one setting may change on file:
  // the secrets and sections it leaves out are loaded back as they were.
  ASSERT_TRUE(save(R"({"server_ip": "10.0.0.7"})"));
  auto after = load_config().value();
  ZentrixConfig want = stored_record();
  want.server_ip = "10.0.0.7";
  EXPECT_EQ(after, want);
}

}  // namespace
}  // namespace zentrix::config
