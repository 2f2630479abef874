// The program against the test engine: one named service started, stopped, its logs read,
// and a failing start reported on both streams. ("all" is left to the in-process tests:
// on the shared engine it would reach other tests' containers.)

#include <gtest/gtest.h>

#include <chrono>

#include "config/store.h"
#include "os/subprocess.h"
#include "support/docker_peer.h"
#include "support/test_env.h"

namespace zentrix::cli {
namespace {

struct EngineRun {
  int exit_code = -1;
  std::string out, err;
};

EngineRun run_against_engine(const std::filesystem::path& base, std::vector<std::string> args) {
  os::Command command;
  command.description = "Run zelv-zentrix";
  command.argv = {test::program_path().string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = {{"ZENTRIX_BASE_DIR", base.string()},
                 {"DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST").value_or("")}};
  command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "ZENTRIX_LOG", "NO_COLOR"};
  command.timeout = std::chrono::minutes(3);
  command.stdin_data = "";
  auto output = os::run_command(command);
  EXPECT_TRUE(output);
  if (!output) return {};
  return {output->exit_code, output->stdout_text, output->stderr_text};
}

TEST(ProgramOnEngine, StartStopLogsAndAFailingStart) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::TempBaseDir base;
  ASSERT_TRUE(config::write_config(config::ZentrixConfig{}));
  const std::string u = test::unique_name();
  test::ScopedImageTag auth("local/zelv-auth-" + u);
  test::ContainerJanitor janitor;
  const std::string name = janitor.add(u + "-auth");
  test::docker_ok({"create", "--pull", "never", "--network", "none", "--name", name, auth.ref(), "sh", "-c",
                   "echo ready-line; trap 'exit 0' TERM; while true; do sleep 1; done"});

  const auto started = run_against_engine(base.path(), {"start", name});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "  Starting " + name + "... OK\n");
  EXPECT_TRUE(test::wait_inspect(name, "{{.State.Running}}", [](const std::string& s) { return s == "true"; }));

  // The container's first line is there once it has run; `--since 2h` keeps it.
  EXPECT_TRUE(test::wait_until(
      [&] { return run_against_engine(base.path(), {"logs", name, "--since", "2h"}).out.find("ready-line") !=
                   std::string::npos; },
      std::chrono::seconds(60)));
  const auto future = run_against_engine(base.path(), {"logs", name, "--since", "4000000000"});
  EXPECT_EQ(future.exit_code, 0) << future.err;
  EXPECT_EQ(future.out, "No logs available.\n");

  const auto stopped = run_against_engine(base.path(), {"stop", name});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "  Stopping " + name + "... OK\n");
  EXPECT_TRUE(test::wait_inspect(name, "{{.State.Running}}", [](const std::string& s) { return s == "false"; }));

  const auto missing = run_against_engine(base.path(), {"start", u + "-missing"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "  Starting " + u + "-missing... FAILED\n");
  // The reason is the last line of standard error (log lines come before it).
  EXPECT_TRUE(missing.err.ends_with("\n  Docker error: No such container: " + u + "-missing\n")) << missing.err;
}

}  // namespace
}  // namespace zentrix::cli
