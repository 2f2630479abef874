#include "emergency/emergency_stop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "os/subprocess.h"
#include "config/config.h"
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
  command.argv = {"sh", script.string()};
  command.description = "Run " + script.filename().string();
  command.timeout = std::chrono::seconds(60);
  return os::run_command(command);
}

TEST(EmergencyStopScript, QuotesThePidDirectoryAndListsThePorts) {
  const std::string text = emergency_stop_script("/srv/it's here/$HOME `x`");
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
  EXPECT_TRUE(text.ends_with("fi\n"));
  EXPECT_NE(text.find("\nPID_DIR='/srv/it'\\''s here/$HOME `x`'\n"), std::string::npos);
  EXPECT_NE(text.find("\nPORTS='8080 8081 8082 8083 8084 8085 8086 8087 8088 8089 8094 8095'\n"), std::string::npos);

  // The shell reads back exactly the directory it was given.
  test::TempDir dir;
  write_text(dir / "s.sh", text.substr(0, text.find("KILLED=0")) + "printf '%s' \"$PID_DIR\"\n");
  auto out = run_sh(dir / "s.sh");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "/srv/it's here/$HOME `x`");
}

TEST(EmergencyStopScript, WrittenToTheBaseDirectoryForTheConfiguredLogs) {
  test::TempBaseDir base;
  config::ZentrixConfig config;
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
  test::ScopedEnv nested("ZENTRIX_BASE_DIR", dir.string());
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
  write_text(dir / "not-a-dir", "x");
  test::ScopedEnv base("ZENTRIX_BASE_DIR", (dir / "not-a-dir" / "base").string());
  write_emergency_stop_script(config::ZentrixConfig{});  // must not throw or abort
  EXPECT_EQ(read_text(dir / "not-a-dir"), "x");
}

// A child that sleeps, optionally with ZELV_SERVICE set.
pid_t start_sleeper(const char* service) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (service) setenv("ZELV_SERVICE", service, 1);
    execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// A child that listens on 127.0.0.1 (or [::]) at `port` and waits to be killed.
pid_t start_listener(std::uint16_t port, bool ipv6) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_any;
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, 4) != 0) _exit(1);
    (void)!write(ready[1], "k", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  const bool ok = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return ok ? pid : -1;
}

// The signal that ended the child, waiting up to 5 s; 0 while it still runs.
int ended_by(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

TEST(EmergencyStopScript, KillsServiceJvmsAndPortListenersOnly) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempDir dir;
  const fs::path logs = dir / "logs dir";
  fs::create_directories(logs);

  const pid_t service = start_sleeper("zelv-pacs");
  const pid_t reused = start_sleeper(nullptr);  // a PID file pointing at someone else
  const pid_t on_v4 = start_listener(8083, false);
  const pid_t on_v6 = start_listener(8094, true);
  const pid_t elsewhere = start_listener(9099, false);
  ASSERT_GT(on_v4, 0);
  ASSERT_GT(on_v6, 0);
  ASSERT_GT(elsewhere, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the sleepers exec
  write_text(logs / "zelv-pacs.pid", std::to_string(service));
  write_text(logs / "zelv-orv.pid", std::to_string(reused));
  write_text(logs / "zelv-auth.pid", "0");
  write_text(logs / "zelv-comm.pid", "12x");

  write_text(dir / "emergency-stop.sh", emergency_stop_script(logs));
  auto out = run_sh(dir / "emergency-stop.sh");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success()) << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("Processes killed: 3"), std::string::npos) << out->stdout_text;
  EXPECT_NE(out->stdout_text.find("zelv-pacs  (PID " + std::to_string(service) + ")"), std::string::npos);
  EXPECT_NE(out->stdout_text.find("port 8083  (PID " + std::to_string(on_v4) + ")"), std::string::npos);

  EXPECT_EQ(ended_by(service), SIGKILL);
  EXPECT_EQ(ended_by(on_v4), SIGKILL);
  EXPECT_EQ(ended_by(on_v6), SIGKILL);
  EXPECT_FALSE(fs::exists(logs / "zelv-pacs.pid"));
  EXPECT_TRUE(fs::exists(logs / "zelv-orv.pid"));
  EXPECT_TRUE(fs::exists(logs / "zelv-auth.pid"));
  EXPECT_TRUE(fs::exists(logs / "zelv-comm.pid"));

  int status = 0;
  EXPECT_EQ(waitpid(reused, &status, WNOHANG), 0) << "a process that is not the service was killed";
  EXPECT_EQ(waitpid(elsewhere, &status, WNOHANG), 0) << "a listener on another port was killed";
  for (const pid_t pid : {reused, elsewhere}) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

TEST(EmergencyStopScript, RunsWithNothingToStop) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempDir dir;
  write_text(dir / "emergency-stop.sh", emergency_stop_script(dir / "missing"));
  auto out = run_sh(dir / "emergency-stop.sh");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->success()) << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("No PID files under " + (dir / "missing").string()), std::string::npos);
  EXPECT_NE(out->stdout_text.find("Processes killed: 0"), std::string::npos);
}

}  // namespace
}  // namespace zentrix::emergency
