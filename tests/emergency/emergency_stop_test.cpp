/*
 * Checks the shell script that kills service processes and port listeners, first as text and then
 * by running it. The text tests look at what emergency_stop_script returns for a log directory,
 * and the file tests let write_emergency_stop_script place it under the base directory and read
 * back its content and mode bits. The two tests that run the full script need a private network
 * namespace, because it kills by port number and would otherwise reach listeners of the host.
 */
#include "emergency/emergency_stop.h"

#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "os/subprocess.h"
#include "config/config.h"
#include "support/child_process.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::emergency {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Runs a script under sh and waits for it.
Result<os::CommandOutput> run_sh(const fs::path& script) {
  os::Command command;
  // The script is an argument to sh, so a file made with write_text needs no execute bit and its
  // shebang line plays no part.
  command.argv = {"sh", script.string()};
  command.description = "Run " + script.filename().string();
  command.timeout = std::chrono::seconds(60);
  return os::run_command(command);
}

TEST(EmergencyStopScript, QuotesThePidDirectoryAndListsThePorts) {
  const std::string text = emergency_stop_script("/srv/it's here/$HOME `x`");
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
  EXPECT_TRUE(text.ends_with("fi\n"));
  // Nothing can be escaped inside single quotes, so the quote in "it's" closes the string, adds an
  // escaped quote and opens it again. The space, dollar sign and backticks are already literal
  // there.
  EXPECT_NE(text.find("\nPID_DIR='/srv/it'\\''s here/$HOME `x`'\n"), std::string::npos);
  // Matched as a whole line, so adding, dropping or reordering a port in the script means changing
  // this text too.
  EXPECT_NE(text.find("\nPORTS='8080 8081 8082 8083 8084 8085 8086 8087 8088 8089 8094 8095'\n"), std::string::npos);

  // The shell reads back exactly the directory it was given.
  test::TempDir dir;
  // Runs just the part before KILLED=0 and then prints PID_DIR. That marker has to stay in the
  // script: without it find returns npos, substr keeps the whole text and the full script would
  // run here.
  write_text(dir / "s.sh", text.substr(0, text.find("KILLED=0")) + "printf '%s' \"$PID_DIR\"\n");
  auto out = run_sh(dir / "s.sh");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "/srv/it's here/$HOME `x`");
}

TEST(EmergencyStopScript, WrittenToTheBaseDirectoryForTheConfiguredLogs) {
  test::TempBaseDir base;
  config::ZentrixConfig config;
  // Points the logs outside their usual place, so the comparison below proves that the configured
  // directory reaches the script.
  config.native_logs_dir = (base.path() / "other-logs").string();
  write_emergency_stop_script(config);
  const fs::path file = base.path() / "emergency-stop.sh";
  EXPECT_EQ(read_text(file), emergency_stop_script(base.path() / "other-logs"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EmergencyStopScript, UnderUmaskZeroNothingIsWritableByOthers) {
  test::TempBaseDir base;
  const fs::path dir = base.path() / "nested" / "base";
  // Neither "nested" nor "base" exists yet, so the call has to create both levels, and both modes
  // are checked below.
  test::ScopedEnv nested("ZENTRIX_BASE_DIR", dir.string());
  // With umask 0 the kernel removes no permission bits, so the modes seen are those the code asked
  // for. The mask belongs to the whole process and is put back straight after the call.
  const mode_t old = ::umask(0);
  write_emergency_stop_script(config::ZentrixConfig{});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir / "emergency-stop.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EmergencyStopScript, AFailedWriteIsOnlyLogged) {
  test::TempDir dir;
  // A regular file where a parent directory is needed makes the write fail even for root, which
  // permission bits would not do.
  write_text(dir / "not-a-dir", "x");
  test::ScopedEnv base("ZENTRIX_BASE_DIR", (dir / "not-a-dir" / "base").string());
  write_emergency_stop_script(config::ZentrixConfig{});  // must not throw or abort
  EXPECT_EQ(read_text(dir / "not-a-dir"), "x");
}

TEST(EmergencyStopScript, KillsServiceJvmsAndPortListenersOnly) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempDir dir;
  // The space in the name makes an unquoted use of the directory in the script fail.
  const fs::path logs = dir / "logs dir";
  fs::create_directories(logs);

  // This sleeper carries the same service name as its PID file below. The next one has no such
  // variable and must survive although a PID file names it.
  test::ChildProcess service = test::start_sleeper({{"ZELV_SERVICE", "zelv-pacs"}});
  test::ChildProcess reused = test::start_sleeper();  // a PID file pointing at someone else
  test::ChildProcess on_v4 = test::start_listener(8083, test::ListenOn::Loopback);
  test::ChildProcess on_v6 = test::start_listener(8094, test::ListenOn::AnyIPv6);
  test::ChildProcess elsewhere = test::start_listener(9099, test::ListenOn::Loopback);
  ASSERT_GT(on_v4.pid(), 0);
  ASSERT_GT(on_v6.pid(), 0);
  ASSERT_GT(elsewhere.pid(), 0);
  // Until exec, a forked child still shows the test program's image and environment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the sleepers exec
  write_text(logs / "zelv-pacs.pid", std::to_string(service.pid()));
  write_text(logs / "zelv-orv.pid", std::to_string(reused.pid()));
  // To kill, PID 0 means the caller's whole process group, so this file must be skipped, as must
  // the non-numeric "12x" below.
  write_text(logs / "zelv-auth.pid", "0");
  write_text(logs / "zelv-comm.pid", "12x");

  write_text(dir / "emergency-stop.sh", emergency_stop_script(logs));
  auto out = run_sh(dir / "emergency-stop.sh");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success()) << out->stderr_text;
  // Three are the service and the listeners on 8083 and 8094.
  EXPECT_NE(out->stdout_text.find("Processes killed: 3"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("zelv-pacs  (PID " + std::to_string(service.pid()) + ")"), std::string::npos);
  EXPECT_NE(out->stdout_text.find("port 8083  (PID " + std::to_string(on_v4.pid()) + ")"), std::string::npos);

  EXPECT_EQ(service.ended_by(), SIGKILL);
  EXPECT_EQ(on_v4.ended_by(), SIGKILL);
  EXPECT_EQ(on_v6.ended_by(), SIGKILL);
  // The PID file of the killed service goes, while those that led to no kill stay.
  EXPECT_FALSE(fs::exists(logs / "zelv-pacs.pid"));
  EXPECT_TRUE(fs::exists(logs / "zelv-orv.pid"));
  EXPECT_TRUE(fs::exists(logs / "zelv-auth.pid"));
  EXPECT_TRUE(fs::exists(logs / "zelv-comm.pid"));

  EXPECT_TRUE(reused.running()) << "a process that is not the service was killed";
  EXPECT_TRUE(elsewhere.running()) << "a listener on another port was killed";
}

TEST(EmergencyStopScript, RunsWithNothingToStop) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempDir dir;
  // The directory is never created; the script must still exit with success and report a count of
  // zero.
  write_text(dir / "emergency-stop.sh", emergency_stop_script(dir / "missing"));
  auto out = run_sh(dir / "emergency-stop.sh");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success()) << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("No PID files under " + (dir / "missing").string()), std::string::npos);
  EXPECT_NE(out->stdout_text.find("Processes killed: 0"), std::string::npos);
  // The database advice holds with systemd and without it.
  EXPECT_NE(out->stdout_text.find("\"service mysql stop\" on a machine without systemd"), std::string::npos)
      << out->stdout_text;
}

}  // namespace
}  // namespace zentrix::emergency
