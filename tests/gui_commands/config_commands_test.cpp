// The page's configuration and cloud-sync commands through the real dispatcher: the
// settings file in a base folder of the test's own, the cloud fake for the record.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::error_of;
using test::invalid_args_answer;
using Json = nlohmann::ordered_json;

// Like the command's own answer, the value is written in the order its keys were inserted, so a
// comparison also covers key order.
std::string ok_of(const Json& value) { return "ok " + value.dump(); }

// The file's identity: every save replaces the file, so a new inode means a write.
ino_t file_id() {
  // A failed stat, as when there is no file yet, gives 0. A file system may hand out a freed inode
  // number again, so ids should be compared across a single save and not across several.
  struct stat st {};
  return ::stat(config::config_path().c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(GuiConfigCommands, SettingsAreReadWholeAndSavedOverTheStoredOnes) {
  test::TempBaseDir base;
  // Without a settings file the command answers with the defaults, and reading does not create the
  // file.
  EXPECT_EQ(command_answer("get_config"), ok_of(config::config_to_json(config::default_config())));
  EXPECT_FALSE(fs::exists(config::config_path()));

  // Two secrets and a daemon section are stored so that the saves below can show that fields
  // missing from a request survive.
  test::change_config([](config::ZentrixConfig& c) {
    c.hospital_code = "H1";
    c.mysql_password = "db-secret";
    c.daemon = config::default_daemon_config();
    c.daemon->api_key = "api-secret";
  });
  // The page's own screen edits the secrets: shown as stored.
  const auto stored = config::load_config().value();
  EXPECT_EQ(command_answer("get_config"), ok_of(config::config_to_json(stored)));
  // The file's text before the refused saves; the comparison further down shows that none of them
  // changed a byte.
  const std::string text = test::read_text(config::config_path());

  EXPECT_EQ(command_answer("save_config"), invalid_args_answer("config", "save_config", "missing field `config`"));
  // A value of the wrong type is refused while the arguments are read, and the message names the
  // field. The saves after it parse but fail validation, which has its own message form.
  EXPECT_EQ(command_answer("save_config", R"({"config":{"mysql_port":"x"}})"),
            invalid_args_answer("config", "save_config", "invalid type: string, expected u16 (in `mysql_port`)"));
  // The flag has to match a list of allowed options. The java launcher would read `@/tmp/o` as a
  // file of further arguments, which that list could not check.
  EXPECT_EQ(command_answer("save_config", R"({"config":{"performance":{"services":{"zelv-orv":{"extra_flags":["@/tmp/o"]}}}}})"),
            error_of("Validation failed: `performance.services.zelv-orv.extra_flags` `@/tmp/o` is not allowed (only "
                     "sizes -Xms -Xmx -Xmn -Xss, the listed -XX: options of sizes and garbage collection, and -D "
                     "of user.timezone, file.encoding, sun.jnu.encoding, user.language, user.country, java.awt.headless, "
                     "java.net.preferIPv4Stack, java.net.preferIPv6Addresses, sun.net.inetaddr.ttl, "
                     "sun.net.inetaddr.negative.ttl)"));
  // A trailing line break is refused, not trimmed.
  EXPECT_EQ(command_answer("save_config", R"({"config":{"mysql_host":"db\r\n"}})"),
            error_of("Validation failed: `mysql_host` holds a control character or line break"));
  // A misspelt service would drop every other one's memory settings: refused by name.
  std::string unknown = error_of("Validation failed: unknown service `zelv-orb` in `services`, expected one of ");
  unknown.pop_back();  // the closing quote: the list of names follows
  // The misspelt entry holds no settings at all and is still refused.
  const std::string misspelt = command_answer("save_config", R"({"config":{"performance":{"services":{"zelv-orb":{}}}}})");
  EXPECT_TRUE(misspelt.starts_with(unknown)) << misspelt;
  // Five saves have been refused by now.
  EXPECT_EQ(test::read_text(config::config_path()), text);

  // An empty object is a valid save: what the page leaves out is taken from the stored settings.
  EXPECT_EQ(command_answer("save_config", R"({"config":{}})"), "ok null");
  EXPECT_EQ(config::load_config().value(), stored);
  // Eight asterisks as the password mean "unchanged": `db-secret` stays stored, and the address is
  // the one difference from before.
  EXPECT_EQ(command_answer("save_config", R"({"config":{"server_ip":"10.1.1.1","mysql_password":"********"}})"),
            "ok null");
  auto want = stored;
  want.server_ip = "10.1.1.1";
  EXPECT_EQ(config::load_config().value(), want);
}

// The first call sets the flag and replaces the file. The second finds it set and must not write,
// which the unchanged inode shows; a comparison of the contents could not tell the two apart.
TEST(GuiConfigCommands, SetupIsMarkedCompletedOnce) {
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = "H1"; });
  // Taken after change_config has written the file, so this is a real id and not the 0 of a
  // missing file.
  const ino_t before = file_id();
  EXPECT_EQ(command_answer("mark_setup_completed"), "ok null");
  const ino_t written = file_id();
  EXPECT_NE(written, before);
  EXPECT_TRUE(config::load_config().value().setup_completed);
  EXPECT_EQ(command_answer("mark_setup_completed"), "ok null");
  EXPECT_EQ(file_id(), written);
  EXPECT_EQ(config::load_config().value().hospital_code, "H1");
}

// Members are destroyed in reverse order, so endpoints_ goes before the cloud_ it was made from,
// and base_ goes last. A new member that uses the cloud or the settings belongs after them.
class GuiCloudSync : public ::testing::Test {
 protected:
  void SetUp() override { endpoints_ = cloud_.endpoints(); }

  // The status command's answer for a record whose config_sync map is `sync`.
  std::string status_for(const Json& sync) {
    // Values use Firestore's typed form: a map is wrapped as `mapValue` with its entries under
    // `fields`, and each entry names its own kind. `sync` must already hold typed entries.
    cloud_.put_document("hospital/H1", {{"config_sync", {{"mapValue", {{"fields", sync}}}}}});
    return command_answer("get_sync_status");
  }

  test::TempBaseDir base_;
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
};

TEST_F(GuiCloudSync, ASyncWritesItsThreeFieldsAndTheStatusReadsThemBack) {
  // An address but no hospital code: the sync must refuse before it sends a request.
  test::change_config([](config::ZentrixConfig& c) { c.server_ip = "10.0.0.5"; });
  const test::LogCapture log("commands");
  EXPECT_EQ(command_answer("sync_config_to_cloud"), error_of("Hospital code not configured."));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(log.count_starting("Config synced"), 0u);
  // Not linked: no stamp, and no error.
  EXPECT_EQ(command_answer("get_sync_status"), R"(ok {"last_synced":null,"pending_count":0})");

  // From here on the commands work on hospital/H1, although the test sets no code itself.
  ASSERT_TRUE(cloud_.install_key("H1"));
  // The record starts with a `name` that the sync must leave alone and an entry `old` inside
  // `zentrix` that it must remove.
  cloud_.put_document("hospital/H1", {{"name", {{"stringValue", "City Hospital"}}},
                                      {"zentrix", {{"mapValue", {{"fields", {{"old", {{"stringValue", "x"}}}}}}}}}});
  // Requests made so far are dropped, so the list below holds what the sync sends.
  cloud_.clear_requests();
  ASSERT_EQ(command_answer("sync_config_to_cloud"), "ok null");
  // Two, because the refused call at the top logged its request too; the "synced" line appears for
  // the successful one alone.
  EXPECT_EQ(log.count_starting("Config sync requested"), 2u);
  EXPECT_EQ(log.count_starting("Config synced to cloud for hospital: H1"), 1u);
  // The "?" picks out requests with a query string, where the update mask is.
  const auto patches = cloud_.requests_to("hospital/H1?");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  std::vector<std::string> mask;
  // `updateMask.fieldPaths=` is 22 characters long, so adding 22 moves from the match to the field
  // name. In `updateMask.fieldPaths=zentrix&...` the name runs up to the "&" and gives `zentrix`.
  // For the last parameter find returns npos, and substr then stops at the end of the text.
  for (std::size_t at = 0; (at = patches[0].target.find("updateMask.fieldPaths=", at)) != std::string::npos;) {
    at += 22;
    mask.push_back(patches[0].target.substr(at, patches[0].target.find('&', at) - at));
  }
  // Firestore changes the masked fields and keeps the others, so `name` must not be listed. Naming
  // `zentrix` as a whole replaces the entire map.
  EXPECT_EQ(mask, (std::vector<std::string>{"zentrix", "config_sync", "serverIp"}));

  const Json fields = cloud_.document_fields("hospital/H1").value();
  EXPECT_EQ(fields["name"]["stringValue"], "City Hospital");
  EXPECT_EQ(fields["serverIp"]["stringValue"], "10.0.0.5");
  // Had the mask named single entries inside the map, `old` would still be there.
  EXPECT_FALSE(fields["zentrix"]["mapValue"]["fields"].contains("old"));
  const std::string stamp = fields["config_sync"]["mapValue"]["fields"]["last_synced"]["timestampValue"];
  // Both stamps must come from one reading of the clock; two readings could differ.
  EXPECT_EQ(fields["zentrix"]["mapValue"]["fields"]["last_seen"]["timestampValue"], stamp);
  // The status answers with a time in its own format, so the stored stamp is parsed and formatted
  // again before the comparison.
  const std::string want_time = base::format_rfc3339(base::parse_rfc3339(stamp).value(), base::TimeSuffix::Z);
  EXPECT_EQ(command_answer("get_sync_status"),
            ok_of(Json{{"last_synced", want_time}, {"pending_count", 0}}));
}

TEST_F(GuiCloudSync, StatusFieldsOfAnotherKindReadAsEmpty) {
  ASSERT_TRUE(cloud_.install_key("H1"));
  struct Case {
    Json sync;
    const char* answer;
  };
  // Firestore sends integers as text, so `"3"` under `integerValue` counts as 3, while the same
  // text under `stringValue` gives 0. Times are turned into UTC with their fraction kept:
  // 05:04:05.120+02:00 becomes 03:04:05.120Z. A text that looks like a time but has the kind
  // `stringValue` is not taken.
  for (const Case& c : std::initializer_list<Case>{
           {{{"pending_count", {{"integerValue", "3"}}}}, R"({"last_synced":null,"pending_count":3})"},
           {{{"pending_count", {{"integerValue", "three"}}}}, R"({"last_synced":null,"pending_count":0})"},
           {{{"pending_count", {{"stringValue", "3"}}}}, R"({"last_synced":null,"pending_count":0})"},
           {{{"last_synced", {{"stringValue", "2026-01-02T03:04:05Z"}}}}, R"({"last_synced":null,"pending_count":0})"},
           {{{"last_synced", {{"timestampValue", "2026-01-02T05:04:05.120+02:00"}}}},
            R"({"last_synced":"2026-01-02T03:04:05.120Z","pending_count":0})"},
           {{{"last_synced", {{"timestampValue", "yesterday"}}}}, R"({"last_synced":null,"pending_count":0})"},
       }) {
    EXPECT_EQ(status_for(c.sync), std::string("ok ") + c.answer) << c.sync.dump();
  }
  // The same holds when `config_sync` itself is not a map.
  cloud_.put_document("hospital/H1", {{"config_sync", {{"stringValue", "x"}}}});
  EXPECT_EQ(command_answer("get_sync_status"), R"(ok {"last_synced":null,"pending_count":0})");
  // A record that cannot be read is an error.
  cloud_.inject(test::CloudFault::fail("GET", "hospital/H1", 500));
  // Unlike a value of the wrong kind, a failed read must not look like a record that was never
  // synced.
  EXPECT_EQ(command_answer("get_sync_status"), error_of("Failed to read data from cloud. Try again."));
}

TEST_F(GuiCloudSync, APullTakesTheRecordsSettingsOnlyWhenTheyAreUsable) {
  // The missing code is found before the cloud is asked, hence no request.
  EXPECT_EQ(command_answer("pull_settings"), error_of("Hospital code not configured. Set it in Settings first."));
  EXPECT_TRUE(cloud_.requests().empty());
  ASSERT_TRUE(cloud_.install_key("H1"));

  const auto s = [](const char* text) { return Json{{"stringValue", text}}; };
  struct Case {
    const char* what;
    Json record;
    std::function<void(config::ZentrixConfig&)> want;  // on the configuration before; none: not written
    bool no_data_path = false;                         // no zelv_data_path configured before
    const char* warning = nullptr;                     // the start of the warning logged
  };
  // An empty function converts to false. The checks below rely on this to mean that the settings
  // stay equal, the file is not replaced and no sync line is logged.
  const auto unchanged = std::function<void(config::ZentrixConfig&)>();
  for (const Case& c : std::initializer_list<Case>{
           {"native", {{"deployment_mode", s("native")}},
            [](config::ZentrixConfig& x) { x.deployment_mode = config::DeploymentMode::Native; }},
           {"Native", {{"deployment_mode", s("Native")}}, unchanged},
           {"leading blank", {{"deployment_mode", s(" native")}}, unchanged},
           {"empty address", {{"serverIp", s("")}}, unchanged},
           {"not an address", {{"serverIp", s(" 10.0.0.9")}}, unchanged},
           {"a name, not an address", {{"serverIp", s("server.local")}}, unchanged, false,
            "Cloud serverIp is not an IP address; server_ip left unchanged"},
           {"address", {{"serverIp", s("10.0.0.9")}}, [](config::ZentrixConfig& x) { x.server_ip = "10.0.0.9"; }},
           {"padded data folder", {{"dataLocation", s(" \t/srv/zelv\u00a0 ")}},
            [](config::ZentrixConfig& x) { x.zelv_data_path = "/srv/zelv"; }, true},
           {"blank data folder", {{"dataLocation", s("  ")}}, unchanged},
           {"relative data folder", {{"dataLocation", s("data")}}, unchanged, false,
            "Cloud dataLocation is not an absolute path; zelv_data_path left unchanged"},
           {"data folder on two lines", {{"dataLocation", s("/srv\n/x")}}, unchanged, false,
            "Cloud dataLocation holds a control character or line break"},
           // The sync's own rule for the data folder, which the file server serves.
           {"the root folder", {{"dataLocation", s("/")}}, unchanged, false, "Cloud dataLocation is the root folder"},
           {"a way up", {{"dataLocation", s("/srv/../etc")}}, unchanged, false, "Cloud dataLocation contains \"..\""},
           {"a system folder", {{"dataLocation", s("/etc/zelv")}}, unchanged, false,
            "Cloud dataLocation lies in the system folder /etc"},
           {"nginx syntax", {{"dataLocation", s("/srv/zelv/d;ata{}")}}, unchanged, false,
            "Cloud dataLocation holds a character the generated files cannot carry"},
           {"all equal",
            {{"deployment_mode", s("docker")}, {"serverIp", s("10.0.0.5")}, {"dataLocation", s("/data")}}, unchanged},
           {"not strings", {{"serverIp", {{"integerValue", "1"}}}, {"deployment_mode", {{"booleanValue", true}}}},
            unchanged},
       }) {
    SCOPED_TRACE(c.what);
    // All three settings are reset for each case; otherwise a value taken in one row would be the
    // starting point of the next.
    test::change_config([&](config::ZentrixConfig& x) {
      x.deployment_mode = config::DeploymentMode::Docker;
      x.server_ip = "10.0.0.5";
      x.zelv_data_path = c.no_data_path ? std::nullopt : std::optional<std::string>("/data");
    });
    // Settings and file id are read after the reset, because the reset writes the file as well.
    const auto before = config::load_config().value();
    const ino_t id = file_id();
    // A capture per case keeps the log counts from adding up over the table.
    const test::LogCapture log("commands");
    Json record = c.record;
    // Each record carries a name, so the answer is the same in every row: a setting that cannot be
    // used does not fail the command.
    record["name"] = s("City Hospital");
    cloud_.put_document("hospital/H1", record);
    EXPECT_EQ(command_answer("pull_settings"),
              R"(ok {"hospital_info":{"name":"City Hospital","short_name":null,"city":null,"email":null}})");
    auto want = before;
    // The change is applied to a copy of the earlier settings and the whole is compared, so a pull
    // that touched another field would be noticed.
    if (c.want) c.want(want);
    EXPECT_EQ(config::load_config().value(), want);
    // The file is replaced exactly when the row expects a change.
    EXPECT_EQ(file_id() != id, static_cast<bool>(c.want));
    EXPECT_EQ(log.count_starting("Config synced from cloud (deployment_mode / server_ip / dataLocation)"),
              c.want ? 1u : 0u);
    if (c.warning != nullptr) EXPECT_EQ(log.count_starting(c.warning), 1u);
  }

  // A name of the wrong kind reads as empty text, while fields absent from the record are null.
  cloud_.put_document("hospital/H1", {{"name", {{"integerValue", "7"}}}, {"shortName", s("CH")}});
  EXPECT_EQ(command_answer("pull_settings"),
            R"(ok {"hospital_info":{"name":"","short_name":"CH","city":null,"email":null}})");
}

}  // namespace
}  // namespace zentrix::gui_commands
