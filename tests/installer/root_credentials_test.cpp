/*
 * Tests how the MySQL root login is chosen and where it is stored. mysql_root_password_for_install
 * takes the password from the hospital's cloud record or makes one; store_mysql_root_login then
 * writes the login to the configuration, to database.env if that file exists and to the record if
 * a hospital code is set, and returns the number of places written. The rewriting of the env file
 * is also tested on plain text through env_with_login. The fixture supplies a temporary base
 * directory and a fake cloud with the record hospital/H1.
 */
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

// The login's four lines replace theirs or are appended; the URL's address follows the host.
TEST(EnvFileLogin, ReplacesEveryLoginLineOrAppendsOneAndMovesTheUrl) {
  const MysqlRootLogin login{"127.0.0.1", 3306, "pw"};
  // The order in which lines the text lacks are added at its end; lines already present keep their
  // place.
  const std::string appended =
      "SPRING_DATASOURCE_USERNAME=root\nSPRING_DATASOURCE_PASSWORD=pw\nMYSQL_HOST=127.0.0.1\nMYSQL_PORT=3306\n";
  struct Case {
    std::string text;
    std::string expected;
  };
  // In the first case both password lines are replaced, the indented one loses its spaces, CRLF
  // becomes LF and the last line gains a newline. In the second, a commented line and a longer key
  // that merely starts the same are not login lines, so all four are appended. A URL without a
  // port stays without one.
  for (const auto& c : std::vector<Case>{
           {"A=1\r\nSPRING_DATASOURCE_PASSWORD=old\n  SPRING_DATASOURCE_PASSWORD=older\nB=2\nMYSQL_PORT=3307\n"
            "SPRING_DATASOURCE_USERNAME=zelv\nMYSQL_HOST=db.lan",
            "A=1\nSPRING_DATASOURCE_PASSWORD=pw\nSPRING_DATASOURCE_PASSWORD=pw\nB=2\nMYSQL_PORT=3306\n"
            "SPRING_DATASOURCE_USERNAME=root\nMYSQL_HOST=127.0.0.1\n"},
           {"A=1\n# SPRING_DATASOURCE_PASSWORD=x\nSPRING_DATASOURCE_PASSWORDS=y",
            "A=1\n# SPRING_DATASOURCE_PASSWORD=x\nSPRING_DATASOURCE_PASSWORDS=y\n" + appended},
           {"", appended},
           // The port placeholder stays for the service start to fill in; a written port
           // becomes the login's.
           {"SPRING_DATASOURCE_URL=jdbc:mysql://db.lan:{}/{}?useSSL=false\n",
            "SPRING_DATASOURCE_URL=jdbc:mysql://127.0.0.1:{}/{}?useSSL=false\n" + appended},
           {"SPRING_DATASOURCE_URL=jdbc:mysql://10.0.0.9:3307/zelv\n",
            "SPRING_DATASOURCE_URL=jdbc:mysql://127.0.0.1:3306/zelv\n" + appended},
           {"SPRING_DATASOURCE_URL=jdbc:mysql://db.lan\n", "SPRING_DATASOURCE_URL=jdbc:mysql://127.0.0.1\n" + appended},
       }) {
    EXPECT_EQ(env_with_login(c.text, login), c.expected) << c.text;
  }
  // A password that would not read back as it stands is quoted.
  EXPECT_EQ(env_with_login("SPRING_DATASOURCE_PASSWORD=x\n", {"127.0.0.1", 3306, "pw "}),
            "SPRING_DATASOURCE_PASSWORD='pw '\nSPRING_DATASOURCE_USERNAME=root\nMYSQL_HOST=127.0.0.1\nMYSQL_PORT=3306\n");
}

class RootCredentials : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.install_key("H1")); }

  void put_record(const nlohmann::ordered_json& credentials) {
    // The name field lies outside credentials, so a test can tell whether an update leaves the
    // rest of the record in place.
    cloud_.put_document("hospital/H1", {{"name", {{"stringValue", "Hospital"}}},
                                        {"credentials", {{"mapValue", {{"fields", credentials}}}}}});
  }
  // Gives just the path: tests create the file when they want it to count as a place to write to.
  fs::path env_file() const { return config::env_dir() / "database.env"; }

  test::TempBaseDir base_;
  // Must be declared before endpoints_, whose initialiser calls it.
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
};

bool generated(const std::string& password) {
  // No character outside the alphabet is found, and the length is exactly 24.
  return password.size() == 24 &&
         password.find_first_not_of(config::kPasswordAlphabet) == std::string::npos;
}

TEST_F(RootCredentials, TakesTheRecordsPasswordElseMakesOne) {
  put_record({{"mysql_root_password", {{"stringValue", "from-cloud"}}}});
  EXPECT_EQ(mysql_root_password_for_install(), "from-cloud");

  // An empty password in the record counts as none.
  put_record({{"mysql_root_password", {{"stringValue", ""}}}});
  const std::string made = mysql_root_password_for_install();
  EXPECT_TRUE(generated(made)) << made;
  // A second call makes a different password, so a caller has to keep the first result and use it
  // both for the server and for storing.
  EXPECT_NE(mysql_root_password_for_install(), made);

  // A line break would write a setting of its own into database.env: that password is
  // not taken, and never written there.
  put_record({{"mysql_root_password", {{"stringValue", "pw\nSPRING_DATASOURCE_URL=jdbc:mysql://evil/"}}}});
  EXPECT_TRUE(generated(mysql_root_password_for_install()));
  test::write_text(env_file(), "SPRING_DATASOURCE_PASSWORD=old\n");
  // Escape and bell characters this time, not a line break: the rule covers control characters in
  // general. The call reports an error and the file keeps its old line.
  auto stored = store_mysql_root_login({"127.0.0.1", 3306, "pw\x1b]0;x\x07"});
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("database.env: the password holds a control character; not written"), std::string::npos)
      << stored.error();
  EXPECT_EQ(test::read_text(env_file()), "SPRING_DATASOURCE_PASSWORD=old\n");

  cloud_.inject(test::CloudFault::fail("GET", "hospital/H1", 503));
  // A cloud that cannot be read does not stop an installation; a password is made instead.
  EXPECT_TRUE(generated(mysql_root_password_for_install()));
}

TEST_F(RootCredentials, WritesConfigurationEnvFileAndRecordKeepingTheRecordsOtherKeys) {
  put_record({{"mysql_root_password", {{"stringValue", "old"}}}, {"other_key", {{"stringValue", "kept"}}}});
  test::write_text(env_file(), "SPRING_DATASOURCE_USERNAME=root\nSPRING_DATASOURCE_PASSWORD=old\n");

  // Starts from another host and port, so the checks below fail if only the password is replaced.
  test::change_config([](config::ZentrixConfig& c) {
    c.mysql_host = "db.lan";
    c.mysql_port = 3307;
  });
  auto stored = store_mysql_root_login({"127.0.0.1", 3306, "new-pw"});
  ASSERT_TRUE(stored) << stored.error();
  // The configuration, the env file and the cloud record.
  EXPECT_EQ(*stored, 3);

  auto config = config::load_config();
  ASSERT_TRUE(config);
  // The address goes with the password.
  EXPECT_EQ(config->mysql_host, "127.0.0.1");
  EXPECT_EQ(config->mysql_port, 3306);
  EXPECT_EQ(config->mysql_user, "root");
  EXPECT_EQ(config->mysql_password, "new-pw");
  EXPECT_EQ(test::read_text(env_file()),
            "SPRING_DATASOURCE_USERNAME=root\nSPRING_DATASOURCE_PASSWORD=new-pw\nMYSQL_HOST=127.0.0.1\nMYSQL_PORT=3306\n");
  // Readable and writable by the owner alone, mode 0600, since the file holds the password in
  // plain text.
  EXPECT_EQ(fs::status(env_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto record = cloud_.document_fields("hospital/H1");
  ASSERT_TRUE(record);
  const auto& credentials = (*record)["credentials"]["mapValue"]["fields"];
  EXPECT_EQ(credentials["mysql_root_password"]["stringValue"], "new-pw");
  EXPECT_EQ(credentials["mysql_set_by"]["stringValue"], "zelv-zentrix");
  EXPECT_TRUE(credentials["mysql_updated_at"].contains("timestampValue"));
  // Keys of the credentials map that the login does not own must survive the update, as must
  // fields outside the map.
  EXPECT_EQ(credentials["other_key"]["stringValue"], "kept");
  EXPECT_EQ((*record)["name"]["stringValue"], "Hospital");
}

TEST_F(RootCredentials, WithoutAHospitalCodeWritesOnlyTheLocalPlaces) {
  // Without a code there is no record to address, so the cloud is left out and the count drops to
  // two without an error.
  auto cleared = config::update_config([](config::ZentrixConfig& c) -> Status {
    c.hospital_code.clear();
    return {};
  });
  ASSERT_TRUE(cleared);
  // Has no newline at its end; one must be added before the login's lines, or the first would run
  // into A=1.
  test::write_text(env_file(), "A=1");
  cloud_.clear_requests();
  EXPECT_EQ(store_mysql_root_login({"127.0.0.1", 3306, "pw"}), 2);
  EXPECT_EQ(test::read_text(env_file()),
            "A=1\nSPRING_DATASOURCE_USERNAME=root\nSPRING_DATASOURCE_PASSWORD=pw\nMYSQL_HOST=127.0.0.1\nMYSQL_PORT=3306\n");
  EXPECT_TRUE(cloud_.requests_to("hospital").empty());

  // Without an env file only the configuration is written.
  fs::remove(env_file());
  // A missing env file is neither created nor treated as a fault, so one place remains.
  EXPECT_EQ(store_mysql_root_login({"127.0.0.1", 3306, "pw"}), 1);
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(RootCredentials, ARefusedPatchIsReportedWithWhatWasWritten) {
  put_record({});
  test::write_text(env_file(), "SPRING_DATASOURCE_PASSWORD=old\n");
  // Only the write to the record is refused; reading it still works.
  cloud_.inject(test::CloudFault::fail("PATCH", "hospital/H1", 403));
  auto stored = store_mysql_root_login({"127.0.0.1", 3306, "pw"});
  ASSERT_FALSE(stored);
  // The error does not mean that nothing changed: the two local places hold the new password, and
  // the text says so along with the failed one.
  EXPECT_TRUE(stored.error().starts_with("2 sink(s) written; issues: firestore: ")) << stored.error();
  EXPECT_EQ(test::read_text(env_file()),
            "SPRING_DATASOURCE_PASSWORD=pw\nSPRING_DATASOURCE_USERNAME=root\nMYSQL_HOST=127.0.0.1\nMYSQL_PORT=3306\n");
}

}  // namespace
}  // namespace zentrix::installer
