/*
 * Follows the setup wizard from its first look at the server to its closing message. The container
 * list is checked as plain text, the unreachable engine and the error ending go through the flow
 * driver, and the SetupCommand tests run the real program's setup command. Each run is judged by
 * its exit code and by the exact text on the screen, and several also by what is absent from it or
 * by files left as they were. A temporary base directory holds the configuration, so it has to
 * exist before a test changes the config or starts a process.
 */
#include "onboard/setup_wizard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/store.h"
#include "os/subprocess.h"
#include "support/docker_peer.h"
#include "support/flow_driver.h"
#include "support/pty_session.h"
#include "support/test_env.h"

namespace zentrix::onboard {
namespace {

bool shows(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Closes each run here that stops or fails after the wizard has begun its work. The blank line at
// the end is part of the text, since one test requires the screen to end with exactly this.
const std::string kRerunHint = "  Run sudo zelv-zentrix setup again to continue where you left off.\n\n";

TEST(SetupWizardScan, ListsAtMostFourteenContainers) {
  services::DetectionResult scan;
  scan.found = true;
  scan.compose_path = "/opt/zelv/docker-compose.yml";
  // Twenty containers go past the limit: the heading still counts all 20, while the rows stop at
  // zelv-14 and a blank line follows at once. The one exited container is among those cut off.
  for (int i = 1; i <= 20; ++i) scan.containers.push_back({fmt::format("zelv-{}", i), "zelv", i == 20 ? "exited" : "running"});
  const auto text = found_containers_text(scan, false);
  EXPECT_TRUE(text.starts_with("  ● Found 20 Zelv containers — /opt/zelv/docker-compose.yml\n")) << text;
  EXPECT_TRUE(shows(text, "      zelv-14        running\n\n")) << text;
  EXPECT_FALSE(shows(text, "zelv-15")) << text;
  // Without a compose path the heading loses the dash and the path and ends right after the count.
  scan.compose_path.reset();
  EXPECT_TRUE(found_containers_text(scan, false).starts_with("  ● Found 20 Zelv containers\n"));
}

// An engine that cannot be asked is not "no containers": the wizard says so, names the
// compose file a fresh install would replace, and asks; it goes on only when told to.
TEST(SetupWizardScan, DockerThatCannotBeReachedIsSaidAndAsked) {
  test::TempBaseDir base;
  test::TempDir docker_dir;
  const auto compose = docker_dir / "docker-compose.yml";
  // Kept in a variable so that the file can be compared with it after both runs.
  const std::string hospital = "services:\n  pacs:\n    image: hospital/pacs:7\n";
  test::write_text(compose, hospital);
  // Docker cannot be asked, and this setting is the only place where the test gives the compose
  // path, so the path in the warning has to come from the configuration.
  test::change_config([&](config::ZentrixConfig& c) { c.docker_compose_path = compose.string(); });
  // A socket path that does not exist makes the engine unreachable even on a machine where Docker
  // is running.
  const test::EnvList env{{"TERM", "xterm"}, {"NO_COLOR", "1"}, {"DOCKER_HOST", "unix:///nonexistent/docker.sock"}};
  const std::string question = "Docker cannot be reached. What should Zentrix do?";
  {
    test::PtySession session({test::flow_driver_path(), "setup-scan"}, env);
    ASSERT_TRUE(session.wait_for(question)) << session.screen();
    session.send("\r");  // start Docker and look again: the start fails, the engine is still away
    ASSERT_TRUE(session.wait_for("docker start asked")) << session.screen();
    // The question is already on the screen from the first round, so a plain wait could be
    // satisfied by the old one. Waiting for it after the start attempt makes sure the next keys go
    // to the second question.
    ASSERT_TRUE(session.wait_for_after("docker start asked", question)) << session.screen();
    session.send("j\r");  // go on with a fresh install
    EXPECT_EQ(session.finish(), 0) << session.screen();
    const auto screen = test::strip_escapes(session.screen());
    EXPECT_TRUE(shows(screen, "  ! Docker cannot be reached: Docker is not running. Please start Docker.\n"
                              "    Whether a Zelv setup already runs here is unknown.\n"
                              "    A fresh install replaces the compose file " + compose.string() +
                              "; the one there now is kept beside it.\n"))
        << screen;
    EXPECT_TRUE(shows(screen, "✖ `systemctl start docker` failed: no unit")) << screen;
    // The driver's "fresh install ran" has to follow directly, which shows that the choice led on
    // to the install with no further question.
    EXPECT_TRUE(shows(screen, "  ● Going on without Docker — this will be a fresh install.\n\nfresh install ran")) << screen;
    EXPECT_FALSE(shows(screen, "No existing Zelv containers")) << screen;
  }
  {
    test::PtySession session({test::flow_driver_path(), "setup-scan"}, env);
    ASSERT_TRUE(session.wait_for(question)) << session.screen();
    // Going up from the first choice wraps round to the last one, which is the stop.
    session.send("k\r");  // stop
    EXPECT_EQ(session.finish(), 1) << session.screen();
    const auto screen = test::strip_escapes(session.screen());
    EXPECT_TRUE(shows(screen, "\n  ✖ Stopped. Docker cannot be reached, so whether a hospital already runs here is "
                              "unknown — start Docker and run the setup again.\n\n" + kRerunHint))
        << screen;
    EXPECT_FALSE(shows(screen, "fresh install ran")) << screen;
  }
  // Neither run may touch the existing compose file: the first only announced that it would be
  // replaced, and the second stopped.
  EXPECT_EQ(test::read_text(compose), hospital);
}

// The real program's `setup`.
class SetupCommand : public ::testing::Test {
 protected:
  // Takes the arguments by value because the program path is put in front of them; callers pass
  // only the subcommand and its options. The Docker host is left to the caller, so a test can pick
  // a dead socket or a real engine.
  std::unique_ptr<test::PtySession> start(std::vector<std::string> args, const std::string& docker_host) const {
    args.insert(args.begin(), test::program_path().string());
    return std::make_unique<test::PtySession>(
        args, test::EnvList{{"TERM", "xterm"},
                            {"NO_COLOR", "1"},
                            {"DOCKER_HOST", docker_host},
                            {"DOCKER_CONFIG", test::peer_env("ZENTRIX_TEST_DOCKER_CONFIG").value_or("")}});
  }
  test::TempBaseDir base;
};

TEST_F(SetupCommand, NotATerminal) {
  os::Command piped;
  // Run without a pseudo-terminal, so the wizard prints its heading, refuses and exits with 1.
  // Matching the end of the output shows that no question follows, and the last check that no
  // zentrix.toml was written.
  piped.argv = {test::program_path().string(), "setup"};
  const auto out = os::run_command(piped).value();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(shows(out.stdout_text, "Hospital server")) << out.stdout_text;
  EXPECT_TRUE(out.stdout_text.ends_with("  ! This is an interactive setup; run it from a terminal (e.g. over SSH).\n\n"))
      << out.stdout_text;
  EXPECT_FALSE(std::filesystem::exists(base.path() / "zentrix.toml"));
}

TEST_F(SetupCommand, CompletedServerAsksBeforeRunningAgain) {
  test::change_config([](config::ZentrixConfig& c) { c.setup_completed = true; });
  {
    auto session = start({"setup"}, "unix:///nonexistent/docker.sock");
    ASSERT_TRUE(session->wait_for("Setup has already been completed on this server. Run it again?")) << session->screen();
    // Enter takes the default, which is not to run again. That counts as a normal end, hence exit
    // code 0.
    session->send("\r");
    EXPECT_EQ(session->finish(), 0) << session->screen();
    const auto screen = test::strip_escapes(session->screen());
    const auto answered = screen.find("✔ Setup has already been completed on this server. Run it again?");
    ASSERT_NE(answered, std::string::npos) << screen;
    // The line break after the answer must be the last character on the screen. If there were no
    // line break at all, npos + 1 wraps to 0 and the comparison fails as well.
    EXPECT_EQ(screen.find('\n', answered) + 1, screen.size()) << "nothing after the answer:\n" << screen;
  }
  {
    // --connect-only asks the same, then goes straight to connecting (here without Docker).
    auto session = start({"setup", "--connect-only"}, "unix:///nonexistent/docker.sock");
    ASSERT_TRUE(session->wait_for("Run it again?")) << session->screen();
    session->send("y");
    // Connecting needs an existing setup, so an unreachable engine ends this run with an error,
    // where the full setup would ask how to go on.
    EXPECT_EQ(session->finish(), 1) << session->screen();
    const auto screen = test::strip_escapes(session->screen());
    EXPECT_TRUE(shows(screen, "Checking the existing Zelv setup")) << screen;
    EXPECT_FALSE(shows(screen, "Looking for an existing Zelv setup")) << screen;
    EXPECT_TRUE(shows(screen, "\n  ✖ Docker isn't running (or isn't installed), so there's no existing Zelv setup to "
                              "connect. Nothing was changed.\n\n" + kRerunHint))
        << screen;
  }
}

// A zentrix.toml that does not read (here a folder) is named.
TEST_F(SetupCommand, AConfigurationThatDoesNotReadIsNamed) {
  // A folder in place of the file cannot be read by root either, whereas a file without read
  // permission could be. The check below ends at "failed: " and leaves the system's own wording
  // open.
  std::filesystem::create_directories(base.path() / "zentrix.toml");
  auto session = start({"setup"}, "unix:///nonexistent/docker.sock");
  EXPECT_EQ(session->finish(), 1) << session->screen();
  const auto screen = test::strip_escapes(session->screen());
  EXPECT_TRUE(shows(screen, "\n  ✖ Couldn't read the config: Cannot use " + (base.path() / "zentrix.toml").string() +
                                ": File operation failed: "))
      << screen;
}

TEST_F(SetupCommand, StopAtTheFirstQuestion) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  // Declared before the janitor and therefore destroyed after it, so the tag outlives the object
  // that keeps track of the container made from it.
  test::ScopedImageTag image("zelv-orv-" + test::unique_name());
  test::ContainerJanitor janitor;
  // A stopped hospital container counts like a running one.
  test::docker_ok({"create", "--name", janitor.add(test::unique_name("orv")), image.ref(), "sleep", "600"});
  auto session = start({"setup"}, *test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  ASSERT_TRUE(session->wait_for("What should Zentrix do?")) << session->screen();
  // Wraps up to the last choice, as above. This time the engine answered and a container was
  // found, so the reason given for stopping is a different one.
  session->send("k\r");
  EXPECT_EQ(session->finish(), 1) << session->screen();
  const auto screen = test::strip_escapes(session->screen());
  EXPECT_TRUE(shows(screen, "  Looking for an existing Zelv setup\n")) << screen;
  EXPECT_TRUE(shows(screen, "Adopt — also set up the ")) << screen;
  EXPECT_TRUE(shows(screen, "\n  ✖ Stopped. A fresh install on top of a running hospital would replace it — remove the "
                            "old setup first if that's what you want.\n\n" + kRerunHint))
      << screen;
}

TEST(SetupWizardEnd, AnEmptyErrorShowsOnlyTheHint) {
  test::TempBaseDir base;
  for (const std::string& text : std::vector<std::string>{"", "Stopped at \"Configure backups\"."}) {
    test::PtySession session({test::flow_driver_path(), "setup-error", text}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(session.finish(), 1) << session.screen();
    const auto screen = test::strip_escapes(session.screen());
    EXPECT_TRUE(screen.ends_with(kRerunHint)) << screen;
    // The cross must appear exactly when there is a text to show. Both runs still exit with 1 and
    // end with the hint.
    EXPECT_EQ(shows(screen, "✖"), !text.empty()) << screen;
    if (!text.empty()) {
      EXPECT_TRUE(shows(screen, "\n  ✖ " + text + "\n\n" + kRerunHint)) << screen;
    }
  }
}

}  // namespace
}  // namespace zentrix::onboard
