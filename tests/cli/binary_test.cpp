// The built program run as an operator runs it, its output piped: exit statuses, which
// stream gets what, the bare start and the log filter.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/entry.h"
#include "base/text.h"
#include "os/subprocess.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/ports.h"
#include "support/program_run.h"
#include "support/test_env.h"

namespace zentrix::cli {
namespace {

TEST(Program, ExitStatusesAndStreams) {
  test::TempBaseDir base;
  const auto version = test::run_zentrix({"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "zelv-zentrix 0.12.11\n");
  EXPECT_EQ(version.err, "");

  const auto flag = test::run_zentrix({"-V"});
  EXPECT_EQ(flag.exit_code, 0);
  EXPECT_EQ(flag.out, "zelv-zentrix 0.12.11\n");

  const auto help = test::run_zentrix({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Control center for managing Zelv hospital Docker deployments."), std::string::npos);
  EXPECT_EQ(help.err, "");

  const auto bare_group = test::run_zentrix({"binlog"});
  EXPECT_EQ(bare_group.exit_code, 2);
  EXPECT_EQ(bare_group.out, "");
  EXPECT_NE(bare_group.err.find("Ship binlog files to LAN network share"), std::string::npos);

  const auto bad = test::run_zentrix({"backup", "full", "--upload"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("--upload"), std::string::npos);

  // Flags are taken apart from their value and refused before anything runs.
  const auto remote = test::run_zentrix({"backup", "list", "--remote"});
  EXPECT_EQ(remote.exit_code, 1);
  EXPECT_EQ(remote.err, "Error: --remote is not supported\n");
  EXPECT_EQ(remote.out, "");

  // An upload that cannot happen is refused before any backup is started.
  const auto upload = test::run_zentrix({"backup", "--upload"}, {{"ZENTRIX_BASE_DIR", base.path().string()}});
  EXPECT_EQ(upload.exit_code, 1);
  EXPECT_EQ(upload.out, "");
  EXPECT_EQ(upload.err, "Error: --upload needs the hospital key, and none is configured on this server.\n");
  EXPECT_FALSE(std::filesystem::exists(base.path() / "backups.toml"));

  const auto since = test::run_zentrix({"logs", "web", "--since", "30min"});
  EXPECT_EQ(since.exit_code, 1);
  EXPECT_EQ(since.err, "Error: Invalid --since value: unexpected character 'i' in duration\n");

  const auto outside = test::run_zentrix({"jars", "info", "../../etc/passwd"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("Unknown JAR service '../../etc/passwd'"), std::string::npos) << outside.err;
  // A rollback of a service without JAR builds is refused as such, before anything is looked up.
  for (const char* name : {"bogus", "../../x"}) {
    const auto rollback = test::run_zentrix({"rollback", name});
    EXPECT_EQ(rollback.exit_code, 1);
    EXPECT_EQ(rollback.out, "");
    EXPECT_TRUE(rollback.err.starts_with(std::string("Error: Validation failed: Unknown service: '") + name + "'. Valid services: zelv-"))
        << rollback.err;
  }

  const auto restore = test::run_zentrix({"restore"});
  EXPECT_EQ(restore.exit_code, 1);
  EXPECT_EQ(restore.err, "Error: Specify a backup ID or use --latest\n");
}

// An exception nothing caught ends the process with the fatal status and its message; memory
// running out is one (std::bad_alloc), thrown here on a thread of the program's own.
TEST(FatalTerminate, AnExceptionNothingCaughtEndsWithTheFatalStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app::install_fatal_terminate();
        std::thread([] { throw std::bad_alloc(); }).join();
      },
      testing::ExitedWithCode(101), "zelv-zentrix: fatal error: std::bad_alloc");
}

#if defined(__SANITIZE_ADDRESS__)
#define ZENTRIX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENTRIX_TEST_ADDRESS_SANITIZER 1
#endif
#endif

// The same end when memory really runs out in a command: the address space is capped below
// the size of the backup history the command must read. The address sanitizer's operator new
// aborts on exhausted memory instead of throwing, so there this is the test above alone.
#ifndef ZENTRIX_TEST_ADDRESS_SANITIZER
TEST(Program, OutOfMemoryEndsWithTheFatalStatus) {
  test::TempBaseDir base;
  const auto history = base.path() / "backups.toml";
  { std::ofstream touch(history); }
  std::filesystem::resize_file(history, std::uintmax_t{1} << 30);  // sparse: no disk used

  os::Command command;
  command.description = "Run zelv-zentrix with little memory";
  command.argv = {"prlimit", "--as=" + std::to_string(std::uintmax_t{512} << 20), "--",
                  test::program_path().string(), "backup", "list"};
  command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "ZENTRIX_LOG", "NO_COLOR"};
  command.timeout = std::chrono::minutes(2);
  command.stdin_data = "";
  auto output = os::run_command(command);
  ASSERT_TRUE(output) << output.error().to_string();
  EXPECT_EQ(output->exit_code, 101) << output->stderr_text;
  EXPECT_EQ(output->stdout_text, "");
  EXPECT_TRUE(output->stderr_text.ends_with("zelv-zentrix: fatal error: std::bad_alloc\n")) << output->stderr_text;
}
#endif

TEST(Program, InfoAndPullWithoutConfiguration) {
  test::TempBaseDir base;
  const auto info = test::run_zentrix({"info"}, {{"ZENTRIX_BASE_DIR", base.path().string()}});
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_NE(info.out.find("│ Hospital Code   ┆ "), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("\x1b["), std::string::npos) << "no styles when piped";

  const auto pull = test::run_zentrix({"pull"}, {{"ZENTRIX_BASE_DIR", base.path().string()}});
  EXPECT_EQ(pull.exit_code, 1);
  EXPECT_EQ(pull.out, "");
  EXPECT_NE(pull.err.find("Hospital code is not configured"), std::string::npos);

  // A pull where every service failed is a failed run; each row says why.
  const auto jars = test::run_zentrix({"pull-jars", "no-such-service"}, {{"ZENTRIX_BASE_DIR", base.path().string()}});
  EXPECT_EQ(jars.exit_code, 1) << jars.out;
  EXPECT_NE(jars.out.find("0/1 services pulled, 1 failed"), std::string::npos) << jars.out;

  // A configuration that does not read is said so, never shown as the defaults.
  test::write_text(base.path() / "zentrix.toml", "deployment_mode = [broken");
  const auto unreadable = test::run_zentrix({"info"}, {{"ZENTRIX_BASE_DIR", base.path().string()}});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.out.find("Hospital Code"), std::string::npos) << unreadable.out;
  EXPECT_NE(unreadable.err.find("Invalid configuration"), std::string::npos) << unreadable.err;
}

// The base folder holds what every face reads back (settings, records, secrets): one
// another user may write in, or may have made, is refused before any face starts.
TEST(Program, ABaseFolderAnotherUserMayWriteInIsRefused) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make a folder of another user");
  test::TempDir dir;
  const auto make = [&](const char* name, unsigned mode, unsigned owner) {
    const auto path = dir / name;
    std::filesystem::create_directory(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  };
  struct Case {
    const char* what;
    std::filesystem::path base;
    const char* why;  // empty: the command runs
  };
  for (const Case& c : std::initializer_list<Case>{
           {"its own folder", make("own", 0700, 0), ""},
           {"a folder still to be made in its own", dir / "own" / "base", ""},
           {"a folder anyone may write in", make("open", 0777, 0), "is writable by group or others (mode 777)"},
           {"a folder of another user", make("theirs", 0700, test::kNobody), "belongs to another user (uid 65534)"},
           {"a folder still to be made where anyone may make it", make("sticky", 01777, 0) / "base",
            "is writable by group or others (mode 1777), who may make it"},
       }) {
    SCOPED_TRACE(c.what);
    const auto run = test::run_zentrix({"info"}, {{"ZENTRIX_BASE_DIR", c.base.string()}});
    if (*c.why == 0) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.base.string() + " cannot hold this program's settings and records"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
  }
}

// A zentrix.toml that does not read is named by every command that reads the settings,
// with the reader's lines as lines, before anything is shown or done; it is never taken
// for an unconfigured server or one without a hospital code.
TEST(Program, ADamagedConfigurationIsNamedByEveryCommandThatReadsIt) {
  test::TempBaseDir base;
  const auto file = base.path() / "zentrix.toml";
  const std::string cannot_use = "Error: Cannot use " + file.string() + ": ";
  struct Damage {
    std::string what;
    std::function<void()> make;
    std::string err_start;
  };
  const std::vector<Damage> damages{
      {"bad TOML", [&] { test::write_text(file, "hospital_code = \"H1\"\nmysql_port = [broken\n"); },
       cannot_use + "Invalid configuration: Failed to parse config: TOML parse error at line 2, column "},
      {"a folder", [&] { std::filesystem::create_directories(file); }, cannot_use + "File operation failed: "},
      {"over 1 MiB", [&] { test::write_text(file, "hospital_code = \"H1\"\n#" + std::string(1 << 20, 'x') + "\n"); },
       "Error: Invalid configuration: " + file.string() + " is larger than 1024 KiB"},
      {"not UTF-8", [&] { test::write_text(file, "hospital_code = \"H\xe9\"\n"); }, cannot_use + "File operation failed: "},
  };
  const std::vector<std::vector<std::string>> commands{
      {"status"}, {"pull"}, {"info"}, {"health"}, {"stop", "Database"}, {"logs", "web"}, {"backup", "list"},
      {"detect"}, {"jars", "info", "zelv-orv"}, {"service", "install"}};
  for (const auto& damage : damages) {
    std::filesystem::remove_all(file);
    damage.make();
    for (const auto& args : commands) {
      SCOPED_TRACE(damage.what + ": " + args[0]);
      const auto run = test::run_zentrix(args, {{"ZENTRIX_BASE_DIR", base.path().string()},
                                                {"DOCKER_HOST", "unix://" + (base.path() / "none.sock").string()}});
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with(damage.err_start)) << run.err;
      EXPECT_EQ(run.err.find("\\n"), std::string::npos) << "a line break shown as text: " << run.err;
      EXPECT_EQ(run.err.find("Hospital code is not configured"), std::string::npos) << run.err;
    }
  }
  // The parse error's second line says where, as a line of its own.
  std::filesystem::remove_all(file);
  damages[0].make();
  const auto parse = test::run_zentrix({"status"}, {{"ZENTRIX_BASE_DIR", base.path().string()}});
  EXPECT_EQ(base::split_lines(parse.err).size(), 2u) << parse.err;
  // What reads no settings still runs.
  EXPECT_EQ(test::run_zentrix({"version"}, {{"ZENTRIX_BASE_DIR", base.path().string()}}).exit_code, 0);
}

// A daemon that refuses to start says why on its standard error, as the log does.
TEST(Program, ASecondDaemonSaysWhyItDoesNotStart) {
  test::TempBaseDir base;
  const auto run_dir = base.path() / "run";
  const auto port = test::free_tcp_port();
  const auto config = [&](std::uint16_t daemon_port) {
    test::write_text(base.path() / "zentrix.toml", "telemetry_enabled = false\n\n[daemon]\nport = " +
                                                       std::to_string(daemon_port) + "\napi_key = \"k\"\n");
  };
  const test::EnvList env{{"ZENTRIX_BASE_DIR", base.path().string()},
                          {"ZENTRIX_RUNTIME_DIR", run_dir.string()},
                          {"DOCKER_HOST", "unix://" + (base.path() / "none.sock").string()}};
  config(port);
  {
    test::DaemonProcess first(base.path(), {env.begin(), env.end()});
    ASSERT_TRUE(first.wait_listening()) << first.log();
    const auto second = test::run_zentrix({"daemon"}, env);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Error: Another zelv-zentrix daemon is already running (its lock file " +
                              (run_dir / "ZelvVxDaemon.lock").string() +
                              " is held). Exiting without starting background tasks.\n");
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0) << first.log();
  }
  test::SilentListener taken(0, test::BindTo::Any);
  ASSERT_TRUE(taken.ok());
  config(taken.port());
  const auto refused = test::run_zentrix({"daemon"}, env);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: Daemon port " + std::to_string(taken.port()) +
                             " already in use (Address already in use). Another zelv-zentrix daemon is running — "
                             "exiting without starting background tasks.\n");
}

TEST(Program, BareStartWithAndWithoutDisplay) {
  test::TempBaseDir base;
  // Without a display the terminal setup starts, and it needs a terminal to ask on.
  const auto piped = test::run_zentrix({}, {{"ZENTRIX_BASE_DIR", base.path().string()}});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_NE(piped.out.find("This is an interactive setup; run it from a terminal"), std::string::npos) << piped.out;

  const auto desktop = test::run_zentrix({"--minimized"}, {{"ZENTRIX_BASE_DIR", base.path().string()},
                                                           {"ZENTRIX_RUNTIME_DIR", base.path().string()},
                                                           {"DISPLAY", ":7"}});
  EXPECT_EQ(desktop.exit_code, 1);
  // A display that does not open is named, with the terminal setup as the way on.
  EXPECT_NE(desktop.err.find("cannot open the display \":7\""), std::string::npos) << desktop.err;
  EXPECT_NE(desktop.err.find("zelv-zentrix setup"), std::string::npos);

  // The setup writes its own output and no log line.
  const auto setup = test::run_zentrix({"setup"}, {{"ZENTRIX_BASE_DIR", base.path().string()}, {"ZENTRIX_LOG", "trace"}});
  EXPECT_EQ(setup.err.find(" INFO "), std::string::npos) << setup.err;
  EXPECT_FALSE(std::filesystem::exists(base.path() / "daemon.log"));
}

TEST(Program, LogFilterDirectives) {
  test::TempBaseDir base;
  // `status` without a configuration logs nothing of its own at info; the daemon module's
  // debug lines are what a filter can open. A bad directive is skipped with one warning.
  const auto bad = test::run_zentrix({"version"}, {{"ZENTRIX_LOG", "zelv_zentrix::daemon=loud,debug"}});
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.out, "zelv-zentrix 0.12.11\n");
  EXPECT_EQ(bad.err, "warning: ZENTRIX_LOG: skipped the invalid directive 'zelv_zentrix::daemon=loud'\n");
}

// An engine that cannot be asked is said, in the JSON and by the exit status, never taken
// for "no deployment found".
TEST(Program, DetectWithoutTheEngineSaysItCouldNotLook) {
  test::TempBaseDir base;
  const test::EnvList env{{"DOCKER_HOST", "unix://" + (base.path() / "no.sock").string()}};
  const auto detect = test::run_zentrix({"detect", "--json"}, env);
  EXPECT_NE(detect.exit_code, 0);
  EXPECT_TRUE(detect.err.starts_with("Error: Could not ask the Docker Engine for containers: ")) << detect.err;
  const auto json = nlohmann::ordered_json::parse(detect.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "containers", "compose_path", "databases", "engine_problem"}));
  EXPECT_EQ(json["found"], false);
  EXPECT_TRUE(json.contains("engine_problem") && json["engine_problem"].is_string()) << detect.out;

  const auto text = test::run_zentrix({"detect"}, env);
  EXPECT_NE(text.exit_code, 0);
  EXPECT_EQ(text.out.find("No existing Zelv deployment found."), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("whether a Zelv deployment exists here is unknown"), std::string::npos) << text.err;
}

}  // namespace
}  // namespace zentrix::cli
