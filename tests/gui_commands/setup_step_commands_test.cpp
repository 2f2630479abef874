// The setup steps and the prerequisites through the dispatcher. The installer runs for
// real up to its manifest, which a base folder without a cloud key never reaches: every
// selected prerequisite then fails in its own record, after its progress event.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "installer/prerequisites_installer.h"
#include "support/child_process.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

namespace fs = std::filesystem;
using test::command_answer;
using test::error_of;
using Json = nlohmann::ordered_json;

const std::string kNoManifest = "Cannot reach the infra manifest: Cannot connect to cloud storage. Check credentials.";

Json failed(const char* software, std::string_view error = kNoManifest) {
  return {{"software", software}, {"success", false}, {"version", nullptr}, {"error", std::string(error)}};
}

std::string software_args(const std::vector<std::string>& names) { return Json{{"software", names}}.dump(); }

TEST(SetupStepCommands, NamesSelectThePrerequisitesOnceEach) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root (the command needs an elevated process)");
  test::TempBaseDir base;
  // The runtime is never reported installed: it is not needed here.
  const Json vc = failed("VC++ Redistributable", installer::kRuntimeNotNeeded);
  const Json mysql = failed("MySQL");
  const Json workbench = failed("MySQL Workbench");
  // A name none of the three is answered, never passed over.
  const auto unknown = [](const char* name) {
    return failed(name, "Unknown prerequisite \"" + std::string(name) + "\". Known names: mysql, mysql-workbench, vc-redist");
  };
  struct Case {
    std::vector<std::string> names;
    Json want;
  };
  const Case cases[] = {
      {{"MySQL", "VC-Redist"}, Json::array({vc, mysql})},
      {{"vc_redist", "VCREDIST"}, Json::array({vc})},
      {{" mysql", "docker", "mysql "}, Json::array({unknown(" mysql"), unknown("docker"), unknown("mysql ")})},
      {{"workbench", "mysql-workbench", "WorkBench"}, Json::array({workbench})},
      {{}, Json::array()},
  };
  for (const auto& c : cases) {
    const auto run = test::run_command("install_prerequisites", software_args(c.names));
    ASSERT_TRUE(run.answer.ok) << run.answer.json;
    EXPECT_EQ(run.answer.json, c.want.dump()) << software_args(c.names);
    // One "failed" progress event for each prerequisite, before the answer.
    ASSERT_EQ(run.events.size(), c.want.size());
    for (std::size_t i = 0; i < run.events.size(); ++i) {
      const Json progress{{"software", c.want[i]["software"]}, {"stage", "failed"},  {"percent", 0},
                          {"message", c.want[i]["error"]},    {"bytes_downloaded", 0}, {"bytes_total", 0}};
      EXPECT_EQ(run.events[i], "install-progress " + progress.dump());
    }
  }

  // The list is logged as the page sent it, each name quoted and escaped.
  test::LogCapture log("installer");
  const auto logged = test::run_command("install_prerequisites", software_args({"MySQL", "VC-Redist", "a\", \"b\nc"}));
  ASSERT_TRUE(logged.answer.ok);
  EXPECT_EQ(log.count_starting(R"(Installing prerequisites: ["MySQL", "VC-Redist", "a\", \"b\nc"])"), 1u);
  EXPECT_EQ(command_answer("install_prerequisites", R"({"software":"mysql"})"),
            test::invalid_args_answer("software", "install_prerequisites",
                                      "invalid type: string \"mysql\", expected a sequence"));
}

// A process of nobody's: refused before anything is logged, even with nothing asked.
TEST(SetupStepCommands, WithoutElevationNothingRunsOrIsLogged) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root (to become another user)");
  test::TempBaseDir base;
  test::ChildProcess child([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    test::LogCapture log("installer");
    for (const char* args : {R"({"software":[]})", R"({"software":["mysql","workbench"]})"}) {
      if (command_answer("install_prerequisites", args) != error_of("ELEVATION_REQUIRED")) return 11;
    }
    return log.lines().empty() ? 0 : 12;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST(SetupStepCommands, SeedWithBothFlagsFalseStillAnswersItsReport) {
  test::TempBaseDir base;
  test::LogCapture log("commands");
  EXPECT_EQ(command_answer("seed_data", R"({"db":false})"),
            test::invalid_args_answer("templates", "seed_data", "missing field `templates`"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(command_answer("seed_data", R"({"db":false,"templates":false})"), R"(ok {"sections":[]})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Seeding data (db=false, templates=false)"});

  test::write_text(base.path() / "zentrix.toml", "mysql_port = \"x\"");
  const auto unreadable = test::run_command("seed_data", R"({"db":true,"templates":true})").answer;
  EXPECT_FALSE(unreadable.ok);
}

// The page's seeding commands share the routes' operations: no database, no report.
TEST(SetupStepCommands, SeedingWithoutADatabaseFailsWithTheConnectionText) {
  test::TempBaseDir base;
  const std::uint16_t closed = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.mysql_host = "127.0.0.1";
    c.mysql_port = closed;
    c.mysql_password = "pw";
  });
  for (const auto& [command, args] : {std::pair{"seed_data", R"({"db":true,"templates":true})"},
                                      std::pair{"seed_data", R"({"db":true,"templates":false})"},
                                      std::pair{"seed_master_data", R"({"radiology":true})"}}) {
    EXPECT_EQ(command_answer(command, args), error_of("Cannot connect to MySQL. Check database settings."))
        << command << " " << args;
  }
}

// The probe in a network namespace of its own (MySQL is looked for on port 3306), with a
// PATH holding only a MySQL client and the engine's socket dead.
TEST(SetupStepCommands, PrerequisiteStepCountsDockerOnlyInDockerMode) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::TempDir bin;
  test::write_text(bin / "mysql", "#!/bin/sh\necho 'mysql  Ver 15.1 Distrib 10.11.6-MariaDB'\n");
  fs::permissions(bin / "mysql", fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string());
  test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + (bin / "dead.sock").string());
  test::SilentListener mysql(3306);

  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Native; });
  EXPECT_EQ(command_answer("setup_check_prerequisites"), "ok null");
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Docker; });
  EXPECT_EQ(command_answer("setup_check_prerequisites"),
            error_of("Missing prerequisites: Docker, Docker Compose. Install them before proceeding."));

  const auto rows = Json::parse(test::run_command("check_prerequisites").answer.json);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0].dump(),
            R"({"name":"Docker","installed":false,"version":null,"required_version":null,"installable":false,"running":false,)"
            R"("detail":null})");
  EXPECT_EQ(rows[2]["name"], "MySQL");
  EXPECT_EQ(rows[2]["installed"], true);
}

// The steps answer null or their own text, unchanged.
TEST(SetupStepCommands, StepsPassTheirTextThrough) {
  test::TempBaseDir base;
  const fs::path jars = config::resolve_jars_dir(config::load_config().value());
  const auto run = test::run_command("setup_start_native_services");
  EXPECT_EQ(run.answer, error_answer("JARs directory does not exist: " + jars.string() + ". Run 'Pull JARs' step first."));
  EXPECT_TRUE(run.events.empty());
}

}  // namespace
}  // namespace zentrix::gui_commands
