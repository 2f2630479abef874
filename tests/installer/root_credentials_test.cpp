#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "installer/root_credentials.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::installer {
namespace {

namespace fs = std::filesystem;

TEST(EnvFilePassword, ReplacesEveryPasswordLineOrAppendsOne) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"A=1\r\nSPRING_DATASOURCE_PASSWORD=old\n  SPRING_DATASOURCE_PASSWORD=older\nB=2",
            "A=1\nSPRING_DATASOURCE_PASSWORD=pw\nSPRING_DATASOURCE_PASSWORD=pw\nB=2\n"},
           {"A=1\n# SPRING_DATASOURCE_PASSWORD=x\nSPRING_DATASOURCE_PASSWORDS=y", 
            "A=1\n# SPRING_DATASOURCE_PASSWORD=x\nSPRING_DATASOURCE_PASSWORDS=y\nSPRING_DATASOURCE_PASSWORD=pw\n"},
           {"", "SPRING_DATASOURCE_PASSWORD=pw\n"},
       }) {
    EXPECT_EQ(env_with_password(c.text, "pw"), c.expected) << c.text;
  }
  // A password that would not read back as it stands is quoted.
  EXPECT_EQ(env_with_password("A=1\n", "pw "), "A=1\nSPRING_DATASOURCE_PASSWORD='pw '\n");
}

class RootCredentials : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.install_key("H1")); }

  void put_record(const nlohmann::ordered_json& credentials) {
    cloud_.put_document("hospital/H1", {{"name", {{"stringValue", "Hospital"}}},
                                        {"credentials", {{"mapValue", {{"fields", credentials}}}}}});
  }
  fs::path env_file() const { return config::env_dir() / "database.env"; }

  test::TempBaseDir base_;
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
};

bool generated(const std::string& password) {
  return password.size() == 24 &&
         password.find_first_not_of(config::kPasswordAlphabet) == std::string::npos;
}

TEST_F(RootCredentials, TakesTheRecordsPasswordElseMakesOne) {
  put_record({{"mysql_root_password", {{"stringValue", "from-cloud"}}}});
  EXPECT_EQ(mysql_root_password_for_install(), "from-cloud");

  put_record({{"mysql_root_password", {{"stringValue", ""}}}});
  const std::string made = mysql_root_password_for_install();
  EXPECT_TRUE(generated(made)) << made;
  EXPECT_NE(mysql_root_password_for_install(), made);

  // A line break would write a setting of its own into database.env: that password is
  // not taken, and never written there.
  put_record({{"mysql_root_password", {{"stringValue", "pw\nSPRING_DATASOURCE_URL=jdbc:mysql://evil/"}}}});
  EXPECT_TRUE(generated(mysql_root_password_for_install()));
  test::write_text(env_file(), "SPRING_DATASOURCE_PASSWORD=old\n");
  auto stored = store_mysql_root_password("pw\x1b]0;x\x07");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("database.env: the password holds a control character; not written"), std::string::npos)
      << stored.error();
  EXPECT_EQ(test::read_text(env_file()), "SPRING_DATASOURCE_PASSWORD=old\n");

  cloud_.inject(test::CloudFault::fail("GET", "hospital/H1", 503));
  EXPECT_TRUE(generated(mysql_root_password_for_install()));
}

TEST_F(RootCredentials, WritesConfigurationEnvFileAndRecordKeepingTheRecordsOtherKeys) {
  put_record({{"mysql_root_password", {{"stringValue", "old"}}}, {"other_key", {{"stringValue", "kept"}}}});
  test::write_text(env_file(), "SPRING_DATASOURCE_USERNAME=root\nSPRING_DATASOURCE_PASSWORD=old\n");

  auto stored = store_mysql_root_password("new-pw");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, 3);

  auto config = config::load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mysql_user, "root");
  EXPECT_EQ(config->mysql_password, "new-pw");
  EXPECT_EQ(test::read_text(env_file()), "SPRING_DATASOURCE_USERNAME=root\nSPRING_DATASOURCE_PASSWORD=new-pw\n");
  EXPECT_EQ(fs::status(env_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto record = cloud_.document_fields("hospital/H1");
  ASSERT_TRUE(record);
  const auto& credentials = (*record)["credentials"]["mapValue"]["fields"];
  EXPECT_EQ(credentials["mysql_root_password"]["stringValue"], "new-pw");
  EXPECT_EQ(credentials["mysql_set_by"]["stringValue"], "zelv-zentrix");
  EXPECT_TRUE(credentials["mysql_updated_at"].contains("timestampValue"));
  EXPECT_EQ(credentials["other_key"]["stringValue"], "kept");
  EXPECT_EQ((*record)["name"]["stringValue"], "Hospital");
}

TEST_F(RootCredentials, WithoutAHospitalCodeWritesOnlyTheLocalPlaces) {
  auto cleared = config::update_config([](config::ZentrixConfig& c) -> Status {
    c.hospital_code.clear();
    return {};
  });
  ASSERT_TRUE(cleared);
  test::write_text(env_file(), "A=1");
  cloud_.clear_requests();
  EXPECT_EQ(store_mysql_root_password("pw"), 2);
  EXPECT_EQ(test::read_text(env_file()), "A=1\nSPRING_DATASOURCE_PASSWORD=pw\n");
  EXPECT_TRUE(cloud_.requests_to("hospital").empty());

  // Without an env file only the configuration is written.
  fs::remove(env_file());
  EXPECT_EQ(store_mysql_root_password("pw"), 1);
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(RootCredentials, ARefusedPatchIsReportedWithWhatWasWritten) {
  put_record({});
  test::write_text(env_file(), "SPRING_DATASOURCE_PASSWORD=old\n");
  cloud_.inject(test::CloudFault::fail("PATCH", "hospital/H1", 403));
  auto stored = store_mysql_root_password("pw");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("2 sink(s) written; issues: firestore: ")) << stored.error();
  EXPECT_EQ(test::read_text(env_file()), "SPRING_DATASOURCE_PASSWORD=pw\n");
}

}  // namespace
}  // namespace zentrix::installer
