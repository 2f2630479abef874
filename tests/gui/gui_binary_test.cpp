#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/environment.h"
#include "os/handover.h"
#include "os/named_mutex.h"
#include "os/service_manager.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/desktop_session.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/program_run.h"
#include "support/test_env.h"

namespace zentrix::test {
namespace {

namespace fs = std::filesystem;

// The window's start under the sanitizers on a busy machine takes its time; nothing here
// measures it.
constexpr std::chrono::seconds kSlow{150};
constexpr const char* kChecking = "Zelv Zentrix — checking…";
constexpr const char* kDown = "Zelv Zentrix — daemon DOWN";
constexpr const char* kUp = "Zelv Zentrix — daemon up · v0.12.11";

// One user's desktop session: the display, a bus with a tray watcher, and the folders a
// session has (runtime, data, config, home), all the test's own.
struct Session {
  std::optional<std::string> display = xvfb_display();
  SessionBus bus;
  TempDir dir;
  std::uint16_t daemon_port = free_tcp_port();

  Session() {
    fs::create_directories(dir / "autostart");
    write_text(dir / "base" / "zentrix.toml",
               "telemetry_enabled = false\n\n[daemon]\nport = " + std::to_string(daemon_port) + "\n");
  }

  bool ready() const { return display && bus.started(); }

  EnvList env() const {
    auto env = desktop_session_env(dir.path(), *display, bus);
    env.insert(env.end(), {{"ZENTRIX_AUTOSTART_DIR", (dir / "autostart").string()},
                           {"ZENTRIX_RUNTIME_DIR", (dir / "run").string()},
                           {"DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string()}});
    return env;
  }

  // The map state of the window ("IsViewable", "IsUnMapped"), empty when there is none.
  std::string window_state() const {
    auto run = start_program({"sh", "-c", "xwininfo -display \"$0\" -name 'Zelv Zentrix' > \"$1\" 2>&1",
                              *display, (dir / "xwininfo.txt").string()});
    run.wait();
    const std::string text = read_text(dir / "xwininfo.txt");
    const auto at = text.find("Map State: ");
    if (at == std::string::npos) return {};
    return text.substr(at + 11, text.find('\n', at) - at - 11);
  }
};

// The GUI run in the background with its output in a file.
struct Gui {
  std::optional<ChildProcess> process;
  fs::path log;

  Gui(const Session& session, const std::string& name, std::vector<std::string> args, const fs::path& exe = program_path(),
      EnvList extra_env = {}) {
    log = session.dir / (name + ".log");
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" > \"$LOG_FILE\" 2>&1", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = session.env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.emplace_back("LOG_FILE", log.string());
    // Inherited by every process the window starts: which of them are left is known by it.
    mark = "ZENTRIX_TEST_WINDOW=" + log.string();
    env.emplace_back("ZENTRIX_TEST_WINDOW", log.string());
    process.emplace(start_program(argv, env));
  }
  std::string mark;
  std::string output() const { return fs::exists(log) ? read_text(log) : std::string(); }
};

// Every process the window started has ended with it (a daemon it started goes on).
void expect_all_ended(const Gui& gui) {
  std::vector<std::uint32_t> left;
  EXPECT_TRUE(wait_until([&] {
    left = non_daemon_processes_with(gui.mark);
    return left.empty();
  }, kSlow)) << "still running after the window ended:\n" << describe_processes(left) << gui.output();
}

#define REQUIRE_DESKTOP(session)                                                         \
  if (!(session).ready()) {                                                              \
    if (in_ci()) FAIL() << "Xvfb or dbus-daemon missing";                                \
    GTEST_SKIP() << "Xvfb or dbus-daemon missing";                                       \
  }

TEST(GuiBinary, MinimizedTrayHandOverAndQuit) {
  Session session;
  REQUIRE_DESKTOP(session);
  StatusNotifierWatcher watcher(session.bus.address());
  ASSERT_TRUE(watcher.owned());

  Gui gui(session, "first", {"--minimized"});
  ASSERT_TRUE(watcher.wait_item(kSlow)) << gui.output();
  const std::string first_title = watcher.title();
  EXPECT_TRUE(first_title == kChecking || first_title == kDown) << first_title;
  ASSERT_TRUE(wait_until([&] { return watcher.title() == kDown; }, kSlow)) << watcher.title();
  const auto menu = watcher.menu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, kDown);
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].label, "Open Dashboard");
  EXPECT_EQ(menu[2].label, "Quit");
  // Started minimized: the window exists but is not shown.
  ASSERT_TRUE(wait_until([&] { return !session.window_state().empty(); }, kSlow));
  EXPECT_EQ(session.window_state(), "IsUnMapped");

  {
    DaemonProcess daemon(session.dir / "base", {{"ZENTRIX_RUNTIME_DIR", (session.dir / "run").string()},
                                                {"DOCKER_HOST", "unix://" + (session.dir / "none.sock").string()}});
    ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
    EXPECT_TRUE(wait_until([&] { return watcher.title() == kUp; }, kSlow)) << watcher.title();
    EXPECT_EQ(watcher.menu().at(0).label, kUp);
    daemon.signal(SIGKILL);
    daemon.wait_exit();
  }

  // What reaches the hand-over socket but is not a start's message (not JSON, or past
  // 64 KiB) changes nothing: the window stays hidden and the instance serves on. Starts
  // that connect and say nothing hold up neither the window nor the next start, which
  // waits 2 s for its answer as a real start does.
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (session.dir / "run").string());
    ScopedEnv own_runtime("ZENTRIX_RUNTIME_DIR", (session.dir / "run").string());
    std::vector<ChildProcess> silent;
    for (int i = 0; i < 6; ++i) {
      silent.emplace_back([socket = (session.dir / "run" / "zelv-zentrix" / "ZelvVx-GUI.sock").string()]() -> int {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
        char c;
        return ::read(fd, &c, 1) == 0 ? 0 : 2;  // until the GUI lets it go
      });
    }
    EXPECT_EQ(os::send_handover("Local\\ZelvVx-GUI", "not json {", std::chrono::seconds(2)), os::HandoverOutcome::delivered);
    EXPECT_EQ(os::send_handover("Local\\ZelvVx-GUI", std::string(os::kHandoverMaxBytes + 1, '{'), std::chrono::seconds(2)),
              os::HandoverOutcome::no_instance);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(session.window_state(), "IsUnMapped");
  EXPECT_EQ(gui.output().find("Second instance blocked"), std::string::npos) << gui.output();
  EXPECT_EQ(gui.process->wait_for(std::chrono::seconds(0)), -1) << gui.output();

  // A second start, with or without --minimized, only brings the running window up.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--minimized"}, std::vector<std::string>{}}) {
    auto env = session.env();
    const auto second = run_zentrix(args, env);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE((second.out + second.err).find("deferring to it"), std::string::npos) << second.out << second.err;
  }
  EXPECT_TRUE(wait_until([&] { return gui.output().find("Second instance blocked — focusing the running window") !=
                                      std::string::npos; }, kSlow))
      << gui.output();
  EXPECT_TRUE(wait_until([&] { return session.window_state() == "IsViewable"; }, kSlow)) << session.window_state();

  // An elevated copy: its starter returns at once, and the copy waits for the lock that
  // the running GUI gives up at its Quit, then takes over.
  Gui elevated(session, "elevated", {"--elevated-restart"});
  EXPECT_EQ(elevated.process->wait_for(kSlow), 0) << elevated.output();
  EXPECT_TRUE(wait_until([&] { return elevated.output().find("waiting up to 15000ms for handoff") != std::string::npos; }, kSlow))
      << elevated.output();
  const int registered = watcher.registrations();
  ASSERT_TRUE(watcher.click("Quit", kSlow)) << gui.output();
  EXPECT_EQ(gui.process->wait_for(kSlow), 0) << gui.output();
  expect_all_ended(gui);
  ASSERT_TRUE(wait_until([&] { return watcher.registrations() > registered; }, kSlow))
      << elevated.output();
  EXPECT_EQ(elevated.output().find("deferring"), std::string::npos) << elevated.output();
  ASSERT_TRUE(watcher.click("Quit", kSlow)) << elevated.output();
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", (session.dir / "run").string());
    EXPECT_TRUE(wait_until([] {
      auto lock = os::try_create_named_mutex("Local\\ZelvVx-GUI");
      return lock && *lock;
    }, kSlow)) << elevated.output();
  }
  expect_all_ended(elevated);

  // The next start is a first start again.
  const int before_next = watcher.registrations();
  Gui next(session, "next", {"--minimized"});
  ASSERT_TRUE(wait_until([&] { return next.output().find("Starting zelv-zentrix") != std::string::npos; }, kSlow));
  ASSERT_TRUE(wait_until([&] { return !session.window_state().empty(); }, kSlow)) << next.output();
  EXPECT_EQ(next.output().find("deferring"), std::string::npos) << next.output();
  // Once it is up (its tray is there), SIGTERM ends it as Quit does.
  ASSERT_TRUE(wait_until([&] { return watcher.registrations() > before_next; }, kSlow)) << next.output();
  next.process->signal(SIGTERM);
  EXPECT_EQ(next.process->wait_for(kSlow), 0) << next.output();
  expect_all_ended(next);
}

// Set up, but the daemon's boot task is gone, and the GUI runs as root: it records the task
// again and starts the daemon (this test then ends that daemon).
TEST(GuiBinary, SelfHealRecordsTheMissingBootTaskAsRoot) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root");
  Session session;
  REQUIRE_DESKTOP(session);
  StatusNotifierWatcher watcher(session.bus.address());
  write_text(session.dir / "base" / "zentrix.toml", "setup_completed = true\ntelemetry_enabled = false\nbackup_enabled = false\n\n"
                                                    "[daemon]\nport = " + std::to_string(session.daemon_port) + "\n");
  // The task names the program file, so the program is a copy of this test's own, in a
  // folder only root may change, as a boot task requires.
  TempDir install;
  const fs::path exe = install / "zelv-zentrix";
  fs::copy_file(program_path(), exe);
  fs::permissions(exe, fs::perms(0755));
  // Where systemd runs the machine the task is a unit in a folder of the test's, and
  // systemctl a recorder.
  fs::create_directories(session.dir / "tools");
  write_text(session.dir / "tools" / "systemctl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/systemctl.calls\"\n");
  fs::permissions(session.dir / "tools" / "systemctl", fs::perms(0755));
  const fs::path task = os::systemd_booted() ? session.dir / "units" / "zelv-zentrix.service" : session.dir / "base" / "boot-task.json";
  ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (session.dir / "run").string());
  const EndProcessesOf daemons_end(exe);

  Gui gui(session, "self-heal", {"--minimized"}, exe,
          {{"ZENTRIX_SYSTEMD_UNIT_DIR", (session.dir / "units").string()},
           {"PATH", (session.dir / "tools").string() + ":" + os::env_or("PATH")}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(task); }, kSlow)) << gui.output();
  EXPECT_NE(gui.output().find("Daemon boot task missing after setup — reinstalling"), std::string::npos) << gui.output();
  if (!os::systemd_booted()) {
    const auto recorded = nlohmann::json::parse(read_text(task));
    EXPECT_EQ(recorded.value("command", ""), exe.string());
    EXPECT_EQ(recorded.value("arguments", nlohmann::json()), nlohmann::json({"daemon"}));
    // The daemon it starts reads the settings the window was started with.
    EXPECT_EQ(recorded.value("environment", nlohmann::json::object()).value("ZENTRIX_BASE_DIR", ""),
              (session.dir / "base").string());
    EXPECT_TRUE(wait_until([&] { return daemons_of(exe).size() == 1; }, kSlow)) << gui.output();
  }
  ASSERT_TRUE(watcher.wait_item(kSlow)) << gui.output();
  gui.process->signal(SIGTERM);
  EXPECT_EQ(gui.process->wait_for(kSlow), 0) << gui.output();
  expect_all_ended(gui);
}

// WebKit opens an inspector on the address its variables name; the window lets only the
// WebDriver's loopback one through, and only when automation is asked for.
TEST(GuiBinary, InspectorVariablesOpenNothingWithoutAutomation) {
  struct Case {
    const char* name;
    bool automation;
    bool http_server;  // WEBKIT_INSPECTOR_HTTP_SERVER set beside WEBKIT_INSPECTOR_SERVER
  };
  for (const Case c : {Case{"both-variables", false, true}, Case{"driver-variable", false, false},
                       Case{"automation", true, true}}) {
    SCOPED_TRACE(c.name);
    Session session;
    REQUIRE_DESKTOP(session);
    StatusNotifierWatcher watcher(session.bus.address());
    const std::uint16_t http_port = free_tcp_port();
    std::uint16_t driver_port = free_tcp_port();
    while (driver_port == http_port) driver_port = free_tcp_port();
    EnvList env = {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(driver_port)}};
    if (c.http_server) env.emplace_back("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(http_port));
    if (c.automation) env.emplace_back("ZENTRIX_GUI_AUTOMATION", "1");
    const auto listens = [](std::uint16_t port) { return RawConnection(port, std::chrono::seconds(1)).connected(); };

    Gui gui(session, c.name, {"--minimized"}, program_path(), env);
    // The tray comes after the window and its web context, where WebKit opens its inspectors.
    ASSERT_TRUE(watcher.wait_item(kSlow)) << gui.output();
    ASSERT_TRUE(wait_until([&] { return !session.window_state().empty(); }, kSlow)) << gui.output();
    if (c.automation) {
      EXPECT_TRUE(wait_until([&] { return listens(driver_port); }, kSlow)) << gui.output();
    } else {
      EXPECT_FALSE(listens(driver_port)) << gui.output();
    }
    EXPECT_FALSE(listens(http_port)) << gui.output();
    gui.process->signal(SIGTERM);
    EXPECT_EQ(gui.process->wait_for(kSlow), 0) << gui.output();
    expect_all_ended(gui);
  }
}

TEST(GuiBinary, ADisplayThatCannotBeOpenedEndsWithOne) {
  Session session;
  REQUIRE_DESKTOP(session);
  auto env = session.env();
  env.emplace_back("DISPLAY", ":4242");
  for (auto& [k, v] : env) {
    if (k == "DISPLAY") v = ":4242";
  }
  const auto run = run_zentrix({}, env);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find(":4242"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("zelv-zentrix setup"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zentrix::test
