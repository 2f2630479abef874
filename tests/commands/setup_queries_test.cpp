/*
 * Checks the setup queries and the reset command against a temporary base folder and work folder.
 * Each test changes the stored configuration and then calls the command, which takes no arguments
 * and finds its mode and paths in that configuration. The reset cases share one compose path and
 * the `env` folder beside it, so files left by one case are still there for the next. Results are
 * compared as whole messages, because they tell the user what was deleted or kept.
 */
#include "commands/setup_queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::commands {
namespace {

namespace fs = std::filesystem;

class SetupQueries : public ::testing::Test {
 protected:
  void use_compose(const fs::path& path) {
    test::change_config([&](config::ZentrixConfig& c) { c.docker_compose_path = path.string(); });
  }
  test::TempBaseDir base_;
  test::TempDir work_;
};

TEST_F(SetupQueries, ModeModulesAndPrerequisites) {
  EXPECT_EQ(get_deployment_mode().value(), "Docker");
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Native; });
  EXPECT_EQ(get_deployment_mode().value(), "Native");

  test::CloudFake cloud;
  auto endpoints = cloud.endpoints();
  ASSERT_TRUE(cloud.install_key(""));
  // Drops what was logged so far, so the empty list below speaks only for get_service_modules: it
  // must stop at the missing hospital code before asking the cloud.
  cloud.clear_requests();
  EXPECT_EQ(get_service_modules().error(), "Hospital code not configured. Set it in Settings first.");
  EXPECT_TRUE(cloud.requests().empty());

  const auto rows = check_prerequisites().value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Docker");
  EXPECT_EQ(rows[1].name, "Docker Compose");
  EXPECT_EQ(rows[2].name, "MySQL");
}

TEST_F(SetupQueries, ResetDeletesOnlyGeneratedFiles) {
  const fs::path compose = work_.path() / "docker-compose.yml";
  const fs::path env = work_.path() / "env";
  const std::string nothing(kNothingToReset);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    bool env_stays;
  };
  // Order matters: "again" expects nothing to reset because "both" has just deleted the files, and
  // "stray file" comes last because its notes.txt keeps the folder alive for the checks after the
  // loop.
  const Case cases[] = {
      {"both",
       [&] {
         test::write_text(compose, "services:\n");
         test::write_text(env / "general.env", "A=1\n");
         test::write_text(env / "orv.env", "");
       },
       "Deleted: " + compose.string() + ", " + env.string(), false},
      {"again", [] {}, nothing, false},
      {"only env", [&] { test::write_text(env / "general.env", "A=1\n"); }, "Deleted: " + env.string(), false},
      {"stray file",
       [&] {
         test::write_text(env / "general.env", "A=1\n");
         test::write_text(env / "notes.txt", "mine\n");
       },
       "Deleted: " + (env / "general.env").string() + ". Kept " + env.string() +
           ": it still holds files that are not env files.",
       true},
  };
  use_compose(compose);
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(setup_reset().value(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(compose)) << c.name;
    EXPECT_EQ(fs::exists(env), c.env_stays) << c.name;
  }
  EXPECT_EQ(test::read_text(env / "notes.txt"), "mine\n");

  test::change_config([](config::ZentrixConfig& c) { c.docker_compose_path = ""; });
  EXPECT_EQ(setup_reset().value(), nothing);
  EXPECT_TRUE(fs::exists(env / "notes.txt"));

  // One path is relative, the other lies directly in the root folder; both get the same refusal.
  for (const char* refused : {"docker-compose.yml", "/docker-compose.yml"}) {
    test::hand_edit_config([&](config::ZentrixConfig& c) { c.docker_compose_path = refused; });
    auto r = setup_reset();
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().find("must be an absolute path outside the root folder"), std::string::npos);
  }
}

}  // namespace
}  // namespace zentrix::commands
