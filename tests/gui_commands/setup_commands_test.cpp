// The setup screens' commands beside the steps, through the dispatcher and the real table:
// every row has a handler of its own, and the cheap ones run for real in a base folder of
// the test's own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "gui_commands/dispatcher.h"
#include "support/child_process.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::error_of;
using Json = nlohmann::ordered_json;

// A shared handler would be a stand-in answering for several commands: each row's is its own.
TEST(SetupCommands, EveryRowHasAHandlerOfItsOwn) {
  std::set<Handler> seen;
  for (const auto& row : command_table()) {
    ASSERT_NE(row.handler, nullptr) << row.name;
    EXPECT_TRUE(seen.insert(row.handler).second) << row.name << " shares its handler with another row";
  }
}

// A compose deployment of the test's own, configured as this installation's.
struct Deployment {
  test::TempBaseDir base;
  fs::path dir = base.path() / "deploy";
  fs::path compose = dir / "docker-compose.yml";
  fs::path env = dir / "env";

  Deployment() {
    test::change_config([this](config::ZentrixConfig& c) { c.docker_compose_path = compose.string(); });
  }
};

TEST(SetupCommands, ResetAnswersWhatItDidAsText) {
  Deployment d;
  EXPECT_EQ(command_answer("setup_reset"), R"(ok "Nothing to reset — no generated files found.")");

  test::write_text(d.compose, "services: {}\n");
  test::write_text(d.env / "general.env", "A=1\n");
  EXPECT_EQ(command_answer("setup_reset"),
            "ok " + Json("Deleted: " + d.compose.string() + ", " + d.env.string()).dump());
  EXPECT_FALSE(fs::exists(d.compose));
  EXPECT_FALSE(fs::exists(d.env));

  // A compose path that could reach beyond its own folder is refused, as an error.
  test::hand_edit_config([](config::ZentrixConfig& c) { c.docker_compose_path = "docker-compose.yml"; });
  EXPECT_EQ(command_answer("setup_reset"),
            error_of("Refusing to reset: docker_compose_path docker-compose.yml must be an absolute path outside "
                     "the root folder"));
}

TEST(SetupCommands, EnvFilesRoundTripByKnownNameOnly) {
  Deployment d;
  EXPECT_EQ(command_answer("get_env_files"), "ok []");

  const std::string general = "zelv.hospital.code=H1\n";
  const std::string database = "spring.datasource.password=secret\n";
  EXPECT_EQ(command_answer("save_env_file", Json{{"name", "database.env"}, {"content", database}}.dump()),
            "ok " + Json((d.env / "database.env").string()).dump());
  EXPECT_EQ(command_answer("save_env_file", Json{{"name", "general.env"}, {"content", general}}.dump()),
            "ok " + Json((d.env / "general.env").string()).dump());
  // The files hold the database password: only the owner reads them.
  EXPECT_EQ(fs::status(d.env / "database.env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // In the known names' order, whatever order they were saved in.
  const Json want = Json::array({{{"name", "general.env"}, {"content", general}},
                                 {{"name", "database.env"}, {"content", database}}});
  EXPECT_EQ(command_answer("get_env_files"), "ok " + want.dump());

  const std::string valid =
      "general.env, database.env, database-tarvik.env, orv.env, mail.env, pacs.env, realtime.env";
  for (const char* name : {"../x", "General.env", "env/general.env", ""}) {
    EXPECT_EQ(command_answer("save_env_file", Json{{"name", name}, {"content", "A=1\n"}}.dump()),
              error_of("Validation failed: Unknown env file: '" + std::string(name) + "'. Valid files: " + valid))
        << name;
  }
  EXPECT_FALSE(fs::exists(d.dir / "x"));
  EXPECT_FALSE(fs::exists(d.base.path() / "x"));
  EXPECT_EQ(command_answer("save_env_file", R"({"name":"general.env"})"),
            test::invalid_args_answer("content", "save_env_file", "missing field `content`"));
}

TEST(SetupCommands, DetectEnvironmentAnswersWithThePasswordMasked) {
  Deployment d;
  test::write_text(d.compose,
                   "services:\n  app:\n    network_mode: host\n    env_file: [env/general.env, env/database.env]\n");
  test::write_text(d.env / "general.env", "zelv.hospital.code=H1\nzelv.server.ip=10.0.0.5\n");
  test::write_text(d.env / "database.env", "spring.datasource.username=zelv\nspring.datasource.password=secret\n");

  const auto run = test::run_command("detect_environment");
  ASSERT_TRUE(run.answer.ok) << run.answer.json;
  const auto got = Json::parse(run.answer.json);
  EXPECT_EQ(got["env_dir"], d.env.string());
  EXPECT_EQ(got["hospital_info"]["code"], "H1");
  EXPECT_EQ(got["database"]["username"], "zelv");
  EXPECT_EQ(got["database"]["password"], "********");
  EXPECT_EQ(got["network_mode"], "host");
  EXPECT_EQ(got["env_files_found"], Json::array({"general.env", "database.env"}));
  EXPECT_EQ(run.answer.json.find("secret"), std::string::npos);

  // The detection's failure is its error's Display text, which names the kind once more.
  const auto missing = (d.base.path() / "none" / "docker-compose.yml").string();
  EXPECT_EQ(command_answer("detect_environment", Json{{"composePath", missing}}.dump()),
            error_of("Compose file not found: " + missing + " not found"));
  test::change_config([](config::ZentrixConfig& c) { c.docker_compose_path.clear(); });
  EXPECT_EQ(command_answer("detect_environment"),
            error_of("No docker-compose.yml path configured. Set it in Settings."));
}

// A process of nobody's: refused before the configuration is even read (this one does not
// load) and before anything is written or advertised.
TEST(SetupCommands, LocalDomainWithoutElevationIsRefusedFirst) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root (to become another user)");
  test::TempBaseDir base;
  test::write_text(base.path() / "zentrix.toml", "mysql_port = \"x\"");
  test::ChildProcess child([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    test::LogCapture log("mdns");
    if (command_answer("setup_local_domain") != error_of("ELEVATION_REQUIRED")) return 11;
    return log.lines().empty() ? 0 : 12;
  });
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace zentrix::gui_commands
