/*
 * Exercises the setup wizard from outside: address validation, the server IP question, the closing
 * summary, the hospital key check and the final completion mark. The question runs in a driver
 * program inside a PtySession and is judged by its exit code and the text left on screen; the
 * other functions are called directly. Tests that touch the configuration create a TempBaseDir
 * first, then change settings and call the function under test against that same base directory.
 */
#include "onboard/wizard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/pty_session.h"
#include "support/test_env.h"

namespace zentrix::onboard {
namespace {

TEST(ValidateServerIp, OnlyWholeAddresses) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"10.0.0.5", true},       {"  10.0.0.5 \t", true}, {"192.168.1.100", true}, {"fe80::1", true},
      {"2001:db8::42", true},   {"192.168.1", false},    {"server.local", false}, {"", false},
      {"256.1.1.1", false},     {"10.0.0.05x", false},   {"1.2.3.4/24", false},   {"10.0.0.5 6", false},
  };
  for (const auto& [answer, ok] : cases) {
    const auto verdict = validate_server_ip(answer);
    EXPECT_EQ(verdict.has_value(), ok) << "'" << answer << "'";
    if (!ok) {
      // An empty answer gets the same sentence as a malformed one. ChooseServerIp waits for this
      // wording on the screen, so the two must change together.
      EXPECT_EQ(verdict.error(), "Enter an IP address, e.g. 192.168.1.100");
    }
  }
}

TEST(ChooseServerIp, DefaultsAndTheSettingsLine) {
  // configured and lan go to the driver as arguments, where "-" means that no LAN address is
  // known. An empty answer marks a case whose first keys are rejected.
  struct Case {
    std::string configured, lan, keys;
    std::string answer;
    bool cloud_line;
    std::string default_shown;
  };
  // The value is read from the local settings: the line never says where else it came from.
  const std::string cloud = "The settings have 10.9.9.9 as this server's address; its LAN address is ";
  const std::vector<Case> cases{
      {"10.9.9.9", "192.168.1.20", "\r", "[192.168.1.20]", true, "[192.168.1.20]"},
      {"10.9.9.9", "-", "\r", "[10.9.9.9]", true, "[10.9.9.9]"},
      {"192.168.1.20", "192.168.1.20", "\r", "[192.168.1.20]", false, "[192.168.1.20]"},
      {"", "192.168.1.20", "192.168.1\r", "", false, "[192.168.1.20]"},
  };
  for (const auto& c : cases) {
    test::PtySession session({test::onboard_driver_path(), "server-ip", c.configured, c.lan},
                             {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    // Keys are sent only once the prompt mark is on screen, so that they answer the question
    // instead of arriving ahead of it.
    ASSERT_TRUE(session.wait_for("›")) << session.screen();
    session.send(c.keys);
    if (c.answer.empty()) {
      // Rejected, asked again; blanks around the next answer are dropped.
      ASSERT_TRUE(session.wait_for("Enter an IP address, e.g. 192.168.1.100")) << session.screen();
      session.send(" 10.0.0.5 \r");
    }
    EXPECT_EQ(session.finish(), 0) << session.screen();
    const auto text = test::strip_escapes(session.screen());
    EXPECT_NE(text.find("Server IP (staff PCs reach Zelv on this address) " + c.default_shown), std::string::npos) << text;
    // Comparing the two booleans also catches the line turning up in a case that should not have
    // it.
    EXPECT_EQ(text.find(cloud) != std::string::npos, c.cloud_line) << text;
    EXPECT_EQ(text.find("The cloud has"), std::string::npos) << text;
    if (c.cloud_line) {
      EXPECT_NE(text.find(cloud + (c.lan == "-" ? "unknown" : c.lan) + ".\n"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("answer " + (c.answer.empty() ? "[10.0.0.5]" : c.answer) + "\n"), std::string::npos) << text;
  }
}

TEST(SetupSummary, PlainText) {
  test::TempBaseDir base;
  config::ZentrixConfig config;
  config.hospital_code = "KLH01";
  config.server_ip = "192.168.1.20";
  const auto config_file = (config::base_dir() / "zentrix.toml").string();
  const std::string commands =
      "\n  Useful commands\n"
      "    sudo zelv-zentrix status             services and health\n"
      "    sudo zelv-zentrix logs <service>     container logs\n"
      "    sudo zelv-zentrix backup full        back up now\n"
      "    sudo tail -f " + (config::base_dir() / "daemon.log").string() + " daemon log\n\n";
  // The summary takes the key's state from its third argument; the path decides whether a key is
  // configured at all.
  config.gcs_credentials_path = "/srv/zelv/key.enc";
  EXPECT_EQ(setup_summary_text(config, true, true, false),
            "    Hospital   KLH01\n"
            "    Open Zelv  http://klh01.zelv.local   or   http://192.168.1.20\n"
            "    Daemon     running\n"
            "    Cloud key  readable\n"
            "    Config     " + config_file + "\n" + commands);
  const auto down = setup_summary_text(config, false, false, false);
  EXPECT_NE(down.find("    Daemon     not running — sudo zelv-zentrix service start\n"), std::string::npos) << down;
  EXPECT_NE(down.find("    Cloud key  UNREADABLE — run sudo zelv-zentrix setup\n"), std::string::npos) << down;
  // No hospital and no key (a fresh install that asked for neither): each row says what is
  // missing and where it is set, never an empty name or an unreadable key.
  config::ZentrixConfig bare;
  bare.server_ip = "192.168.1.20";
  // The key flag is false here as in the case above, but with no path set the row must read "none
  // yet" and not "UNREADABLE". Without a hospital code there is no host name to build either, so
  // only the IP address is offered.
  const auto missing = setup_summary_text(bare, true, false, false);
  EXPECT_NE(missing.find("    Hospital   none yet — Hospital Code in the window's Settings, or hospital_code in " +
                         config_file + "\n    Open Zelv  http://192.168.1.20\n"),
            std::string::npos)
      << missing;
  EXPECT_NE(missing.find("    Cloud key  none yet — Service account credentials in the window's Settings\n"),
            std::string::npos)
      << missing;
  // Colour pads the plain label, so the columns line up the same.
  EXPECT_NE(setup_summary_text(config, true, true, true).find("\x1b[2mHospital\x1b[0m   KLH01\n"), std::string::npos);
}

// Walks one configuration through four states in order: no key path, a path with no file, a file
// that is no key, and a readable key. Each step replaces the path set before it.
TEST(CheckHospitalKey, SaysWhatIsWrong) {
  test::TempBaseDir base;
  EXPECT_EQ(check_hospital_key().error(), "No hospital key is configured on this server.");
  const auto missing = (config::base_dir() / "nowhere.key").string();
  test::change_config([&](config::ZentrixConfig& c) { c.gcs_credentials_path = missing; });
  EXPECT_EQ(check_hospital_key().error(), "The hospital key file is missing (" + missing + ").");
  const auto corrupt = (config::base_dir() / "corrupt.key").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the check reads it.
  std::ofstream(corrupt) << "not an encrypted key";
  test::change_config([&](config::ZentrixConfig& c) { c.gcs_credentials_path = corrupt; });
  const auto verdict = check_hospital_key();
  ASSERT_FALSE(verdict.has_value());
  EXPECT_FALSE(verdict.error().empty());

  const test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("KLH01"));
  const auto readable = check_hospital_key();
  // The streamed part is evaluated only when the expectation fails, so error() is not read on
  // success.
  EXPECT_TRUE(readable.has_value()) << readable.error();
}

TEST(FinishSetup, MarksTheSetupComplete) {
  test::TempBaseDir base;
  ASSERT_TRUE(finish_setup().has_value());
  // Loading the configuration again shows that the mark was saved and can be read back.
  const auto saved = config::load_config();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->setup_completed);
}

}  // namespace
}  // namespace zentrix::onboard
