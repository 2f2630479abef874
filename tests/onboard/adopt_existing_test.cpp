/*
 * Drives the adoption flow through a pseudo-terminal and checks which questions it asks, in what
 * order its finishing steps run and what configuration it leaves. The fixture builds a temporary
 * site and stores its path and the database port; each test then sets up the credentials, starts
 * the driver and answers the prompts as they appear. The driver is a program of its own, so
 * finish() must come before the configuration is reloaded. The last test calls the login check
 * directly.
 */
#include "onboard/adopt_existing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/store.h"
#include "support/flow_driver.h"
#include "support/pty_session.h"
#include "support/test_env.h"

namespace zentrix::onboard {
namespace {

namespace fs = std::filesystem;

// The flow under a terminal against MariaDB on its own port, with the finishing steps
// stood in for by the driver.
class AdoptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stated first because port() below dereferences this variable's value without testing it.
    ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
    test::write_text(site / "docker-compose.yml",
                     "services:\n  orv:\n    image: zelv-orv\n    env_file:\n"
                     "      - env/general.env\n      - {path: env/database.env, required: false}\n");
    fs::create_directories(site / "env");
    // The address differs from the one typed at the prompt later, so the stored server_ip shows
    // which of the two won.
    test::write_text(site / "env" / "general.env", "hospital.short.code=KLH01\nzelv.server.ip=192.168.1.20\n");
    test::change_config([&](config::ZentrixConfig& c) {
      c.mysql_port = port();
      c.docker_compose_path = (site / "docker-compose.yml").string();
    });
  }
  static std::uint16_t port() { return static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT"))); }
  static std::string user() { return *test::peer_env("ZENTRIX_TEST_MYSQL_USER"); }
  static std::string password() { return *test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD"); }
  // The last argument names the step that is to fail; "-" matches none of them.
  std::unique_ptr<test::PtySession> start(const std::string& failing_step) const {
    return std::make_unique<test::PtySession>(
        std::vector<std::string>{test::flow_driver_path(), "adopt", "-", failing_step},
        test::EnvList{{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  }
  static bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

  test::TempBaseDir base;
  test::TempDir site;
};

TEST_F(AdoptRun, EnvFileLoginAsksNothingAndASkippedTlsStepStillFinishes) {
  test::write_text(site / "env" / "database.env",
                   "spring.datasource.username=" + user() + "\nspring.datasource.password=" + password() + "\n");
  auto session = start("tls");
  ASSERT_TRUE(session->wait_for("? Server IP")) << session->screen();
  session->send("10.0.0.5\r");
  // The setup goes on past HTTPS that could not be set up, saying so under the step.
  EXPECT_EQ(session->finish(), 0) << session->screen();

  const auto screen = test::strip_escapes(session->screen());
  EXPECT_TRUE(has(screen, "✔ MySQL login from the env files works (" + user() + ")")) << screen;
  EXPECT_FALSE(has(screen, "? MySQL user")) << screen;
  std::vector<std::string> ran;
  // The marker is 10 characters long, so at + 10 is where the step's name starts and the newline
  // ends it. Comparing the whole vector also catches a step that ran twice or out of order.
  for (auto at = screen.find("step ran: "); at != std::string::npos; at = screen.find("step ran: ", at + 1)) {
    ran.push_back(screen.substr(at + 10, screen.find('\n', at) - at - 10));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"local domain for KLH01", "backups", "daemon", "tls"})) << screen;
  EXPECT_FALSE(has(screen, "What now?")) << screen;
  // The step gets its tick even though it failed. The next search starts at the tick, so the
  // failure text has to come after it.
  const auto tls = screen.find("✔ Configure HTTPS (TLS)");
  ASSERT_NE(tls, std::string::npos) << screen;
  EXPECT_NE(screen.find("      tls failed\n", tls), std::string::npos) << screen;
  EXPECT_TRUE(has(screen, "Setup complete")) << screen;
  const auto config = config::load_config().value();
  EXPECT_TRUE(config.setup_completed);
  EXPECT_EQ(config.hospital_code, "KLH01");
  EXPECT_EQ(config.server_ip, "10.0.0.5");
  EXPECT_EQ(config.docker_compose_path, (site / "docker-compose.yml").string());
}

TEST_F(AdoptRun, EmptyUserIsNoneAndTheSecondLoginWorks) {
  // With no database.env written and both stored values cleared, no account is left to try, which
  // the screen reports as "(none)".
  test::change_config([](config::ZentrixConfig& c) {
    c.mysql_user.clear();
    c.mysql_password.clear();
  });
  auto session = start("-");
  ASSERT_TRUE(session->wait_for_nth("? MySQL user [root]", 1)) << session->screen();
  session->send("\r");
  ASSERT_TRUE(session->wait_for_nth("? Password for root", 1)) << session->screen();
  session->send("wrong\r");
  ASSERT_TRUE(session->wait_for_nth("? MySQL user", 2)) << session->screen();
  session->send(user() + "\r");
  // If the test account is itself root, the first prompt for root is still in the output, so the
  // second one has to be awaited; any other name appears for the first time.
  ASSERT_TRUE(session->wait_for_nth("? Password for " + user(), user() == "root" ? 2 : 1)) << session->screen();
  session->send(password() + "\r");
  ASSERT_TRUE(session->wait_for("? Server IP")) << session->screen();
  session->send("10.0.0.5\r");
  EXPECT_EQ(session->finish(), 0) << session->screen();

  const auto screen = test::strip_escapes(session->screen());
  EXPECT_TRUE(has(screen, "! Couldn't log in to MySQL with the account in the env files (none).")) << screen;
  const std::string failed = "That login didn't work.";
  // find and rfind agree when the text occurs once, but also when it is missing, since both give
  // npos. The next check rules that out.
  EXPECT_EQ(screen.find(failed), screen.rfind(failed)) << "once:\n" << screen;
  EXPECT_NE(screen.find(failed), std::string::npos) << screen;
  EXPECT_TRUE(has(screen, "✔ MySQL login works")) << screen;
  EXPECT_FALSE(has(screen, password())) << screen;
  const auto config = config::load_config().value();
  EXPECT_EQ(config.mysql_user, user());
  EXPECT_EQ(config.mysql_password, password());
  EXPECT_TRUE(config.setup_completed);
}

TEST(CheckMysqlLogin, NeedsAUserAndUsesTheConfiguredPort) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  const auto port = static_cast<std::uint16_t>(std::stoi(*test::peer_env("ZENTRIX_TEST_MYSQL_PORT")));
  const auto user = *test::peer_env("ZENTRIX_TEST_MYSQL_USER");
  const auto password = *test::peer_env("ZENTRIX_TEST_MYSQL_PASSWORD");
  EXPECT_TRUE(check_mysql_login(user, password, port));
  // Appending a character makes the password wrong whatever the real one is.
  EXPECT_FALSE(check_mysql_login(user, password + "x", port));
  EXPECT_FALSE(check_mysql_login(std::nullopt, password, port));
}

}  // namespace
}  // namespace zentrix::onboard
