#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "net/http_client.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/named_mutex.h"
#include "os/net.h"
#include "os/paths.h"
#include "os/subprocess.h"
#include "platform/boot_task.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/ports.h"
#include "support/program_run.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

Result<os::CommandOutput> run(std::vector<std::string> argv) {
  os::Command command;
  command.description = argv.front();
  command.argv = std::move(argv);
  return os::run_command(command);
}

// The stand-in programs of these tests never answer: a start waits for nothing, on a port
// nothing holds. The text a start then gives, and the port it asks.
std::uint16_t quiet_daemon_port(BootHost& host) {
  host.answer_wait = std::chrono::milliseconds(0);
  const std::uint16_t port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    if (!c.daemon) c.daemon = config::DaemonConfig{};
    c.daemon->port = port;
  });
  return port;
}
std::string not_answering(const fs::path& base, std::uint16_t port) {
  return "it does not answer on port " + std::to_string(port) + " after 0 s (see " + (base / "daemon.log").string() + ")";
}
// The recorders answer nothing to is-active: the unit's daemon has ended.
std::string ended(const fs::path& base) { return "it ended at once (see " + (base / "daemon.log").string() + ")"; }
std::string installed_not_running(const fs::path& base) {
  return "Zelv Zentrix installed — starts at boot as root and auto-restarts on failure, with the base folder " +
         base.string() + ", but the daemon is not running: " + ended(base) + ".";
}

TEST(BootUnit, SystemdAndDesktopToolsAcceptTheFiles) {
  test::TempDir dir;
  const fs::path exe = dir / "odd $dir 100%" / "zelv-zentrix";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/true", exe);
  const fs::path env_file = dir / "units 50%" / "zelv-zentrix.env";
  fs::create_directories(env_file.parent_path());
  auto unit = boot_unit_text(exe, env_file);
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_NE(unit->find("\nExecStart=\"" + dir.path().string() + "/odd $dir 100%%/zelv-zentrix\" daemon\n"), std::string::npos);
  EXPECT_NE(unit->find("\nEnvironmentFile=" + dir.path().string() + "/units 50%%/zelv-zentrix.env\n"), std::string::npos);
  EXPECT_NE(unit->find("\nRestart=on-failure\nRestartSec=60\n"), std::string::npos);
  // What status reads back is the program the unit runs.
  EXPECT_EQ(unit_program(*unit), exe);
  EXPECT_EQ(unit_program("[Service]\nExecStart=-/opt/z/zelv-zentrix daemon\n"), fs::path("/opt/z/zelv-zentrix"));
  EXPECT_EQ(unit_program("[Service]\nType=simple\n"), std::nullopt);
  test::write_text(env_file, "ZENTRIX_BASE_DIR=\"/srv/z\"\n");
  test::write_text(dir / "zelv-zentrix.service", *unit);
  auto verify = run({"systemd-analyze", "verify", (dir / "zelv-zentrix.service").string()});
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->success()) << verify->stderr_text;
  EXPECT_EQ(verify->stderr_text, "");

  auto entry = autostart_entry_text(exe);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"" + dir.path().string() + "/odd \\\\$dir 100%%/zelv-zentrix\" --minimized\n"), std::string::npos);
  EXPECT_NE(entry->find("\nX-GNOME-Autostart-Delay=30\n"), std::string::npos);
  const auto validator = os::find_on_path("desktop-file-validate");
  ZENTRIX_REQUIRE_HOST(validator.has_value(), "desktop-file-validate (desktop-file-utils) is installed");
  test::write_text(dir / "zelv-zentrix-gui.desktop", *entry);
  auto valid = run({validator->string(), (dir / "zelv-zentrix-gui.desktop").string()});
  ASSERT_TRUE(valid);
  EXPECT_TRUE(valid->success()) << valid->stdout_text << valid->stderr_text;
  EXPECT_EQ(valid->stdout_text + valid->stderr_text, "");

  EXPECT_FALSE(boot_unit_text("/opt/a\nExecStartPre=/bin/evil", env_file));
  EXPECT_FALSE(boot_unit_text(exe, "/etc/a\nExecStartPre=/bin/evil"));
  EXPECT_FALSE(autostart_entry_text("relative/zelv-zentrix"));
}

// systemctl stands in as a script that records its arguments.
TEST(BootUnit, SystemdHostDrivesSystemctl) {
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  const fs::path record = bin / "calls";
  ASSERT_TRUE(os::write_file_atomic(bin / "systemctl",
                                    "#!/bin/sh\necho \"$*\" >> '" + record.string() +
                                        "'\n[ \"$1\" = is-enabled ] && echo enabled\nexit 0\n",
                                    0755));
  ScopedEnv path("PATH", bin.path().string());
  BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                .executable = "/usr/bin/env", .executable_error = {}, .root = os::is_root()};
  (void)quiet_daemon_port(host);

  auto status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->detail, "Daemon not installed.");

  // Registered, but the unit's daemon (a stand-in) never answers: the install says so.
  EXPECT_EQ(install_system_service(host), std::unexpected(installed_not_running(base.path())));
  // Installed with a key, made once: the daemon's API is closed from its first start.
  const std::string key = config::load_config().value().daemon.value().api_key;
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(test::read_text(units / "zelv-zentrix.service"),
            *boot_unit_text("/usr/bin/env", units / "zelv-zentrix.env"));
  EXPECT_TRUE(boot_task_exists(host));
  status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->detail, "state=STOPPED, auto_start=true");
  EXPECT_EQ(start_system_service(host),
            std::unexpected("Zelv Zentrix was started but is not running: " + ended(base.path()) + "."));
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.service"));
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.env"));
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_EQ(test::read_text(record),
            "daemon-reload\nenable zelv-zentrix.service\nstart zelv-zentrix.service\nis-active zelv-zentrix.service\n"
            "is-enabled zelv-zentrix.service\nstart zelv-zentrix.service\nis-active zelv-zentrix.service\n"
            "stop zelv-zentrix.service\ndisable zelv-zentrix.service\ndaemon-reload\n"
            "stop zelv-zentrix.service\ndisable zelv-zentrix.service\ndaemon-reload\n");

  EXPECT_EQ(config::load_config().value().daemon->api_key, key);

  ASSERT_TRUE(os::write_file_atomic(bin / "systemctl", "#!/bin/sh\necho 'Unit file is masked.' >&2\nexit 1\n", 0755));
  EXPECT_EQ(install_system_service(host), std::unexpected(std::string("Unit registration failed: Unit file is masked.")));
  // A unit that did not register is not left behind to be called installed.
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.service"));
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.env"));
  EXPECT_FALSE(boot_task_exists(host));
  EXPECT_EQ(start_system_service(host), std::unexpected(std::string("Service start failed: Unit file is masked.")));
}

// A stand-in daemon: a copy of the shell named like the program, with "daemon" among its
// arguments, that holds `lock` open as a daemon holds its instance lock.
test::ChildProcess start_fake_daemon(const fs::path& program, const fs::path& lock) {
  return test::ChildProcess([=] {
    fs::create_directories(lock.parent_path());
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);  // inherited by the exec
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 97;
    // The shell's sleep outlives a killed shell: without the test's output open, ctest
    // does not wait for it.
    ::execl(program.c_str(), program.c_str(), "-c", "sleep 120 </dev/null >/dev/null 2>&1; :", "daemon",
            static_cast<char*>(nullptr));
    return 98;
  });
}

// systemctl stands in as a script that records its arguments (and answers "enabled").
void record_systemctl(const fs::path& bin) {
  ASSERT_TRUE(os::write_file_atomic(bin / "systemctl",
                                    "#!/bin/sh\necho \"$*\" >> '" + (bin / "calls").string() +
                                        "'\n[ \"$1\" = is-enabled ] && echo enabled\nexit 0\n",
                                    0755));
}

// Every start-up variable the install ran with reaches the unit's daemon, through a file
// only root reads; the unit, which anyone may read, holds none of them.
TEST(BootUnit, EveryStartVariableIsCarriedWholeAndPrivately) {
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  record_systemctl(bin.path());
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto name : kDaemonStartVariables) {
    if (name == "ZENTRIX_BASE_DIR") continue;
    set.push_back(std::make_unique<ScopedEnv>(std::string(name), std::string(name) + " \"q\" \\b $HOME `x` 'y' #z %n"));
  }
  ScopedEnv path("PATH", bin.path().string());
  BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                .executable = "/usr/bin/env", .executable_error = {}, .root = os::is_root()};
  (void)quiet_daemon_port(host);
  EXPECT_EQ(install_system_service(host), std::unexpected(installed_not_running(base.path())));

  const fs::path env_file = units / "zelv-zentrix.env";
  EXPECT_EQ(fs::status(env_file).permissions() & fs::perms::all, fs::perms(0600));
  const auto carried = parse_environment_file(test::read_text(env_file));
  ASSERT_EQ(carried.size(), kDaemonStartVariables.size()) << test::read_text(env_file);
  for (std::size_t i = 0; i < carried.size(); ++i) {
    const std::string name(kDaemonStartVariables[i]);
    EXPECT_EQ(carried[i].first, name);
    EXPECT_EQ(carried[i].second,
              name == "ZENTRIX_BASE_DIR" ? base.path().string() : name + " \"q\" \\b $HOME `x` 'y' #z %n");
  }
  EXPECT_NE(test::read_text(env_file).find("ZENTRIX_CREDENTIALS_PASSPHRASE=\"ZENTRIX_CREDENTIALS_PASSPHRASE \\\"q\\\" "
                                           "\\\\b \\$HOME \\`x\\` 'y' #z %n\"\n"),
            std::string::npos)
      << test::read_text(env_file);
  const std::string unit = test::read_text(units / "zelv-zentrix.service");
  EXPECT_EQ(unit.find("PASSPHRASE"), std::string::npos) << unit;
  auto status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->base_dir, base.path().string());
  EXPECT_EQ(status->program, "/usr/bin/env");

  // A variable that is not set is not carried; one that would break the file refuses the
  // install and leaves what was there.
  set.clear();
  for (const auto name : kDaemonStartVariables) {
    if (name != "ZENTRIX_BASE_DIR" && name != "ZENTRIX_LAN_ALLOW_SAME_DISK") {
      set.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    }
  }
  EXPECT_EQ(install_system_service(host), std::unexpected(installed_not_running(base.path())));
  EXPECT_EQ(parse_environment_file(test::read_text(env_file)),
            (StartEnvironment{{"ZENTRIX_BASE_DIR", base.path().string()}, {"ZENTRIX_LAN_ALLOW_SAME_DISK", "1"}}));
  const std::string before = test::read_text(env_file);
  ScopedEnv broken("ZENTRIX_LOG", "info\nExecStartPre=/bin/evil");
  EXPECT_EQ(install_system_service(host),
            std::unexpected(std::string("Cannot pass ZENTRIX_LOG to the daemon's service: its value holds a control character")));
  EXPECT_EQ(test::read_text(env_file), before);
}

// The attack of a reboot: the installed unit's daemon started as systemd starts it, with
// nothing of the installer's environment but the unit's own file, runs with the install's
// base folder, its key and its port.
TEST(BootUnit, TheUnitsDaemonStartedWithAnEmptyEnvironmentUsesTheInstallsSettings) {
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  test::TempDir install;
  test::TempDir run;
  record_systemctl(bin.path());
  const std::uint16_t port = test::free_tcp_port();
  config::ZentrixConfig config = config::default_config();
  config.daemon = config::DaemonConfig{};
  config.daemon->port = port;
  ASSERT_TRUE(config::write_config(config));
  ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", run.path().string());
  ScopedEnv autostart("ZENTRIX_AUTOSTART_DIR", (run / "autostart").string());
  const fs::path exe = install / "zelv-zentrix";
  fs::copy_file(test::program_path(), exe);
  const test::EndProcessesOf end_ours(exe);
  BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                .executable = exe, .executable_error = {}, .root = false};
  host.answer_wait = std::chrono::milliseconds(0);
  {
    ScopedEnv path("PATH", bin.path().string());
    // The recorder starts nothing: the unit's daemon is started below, as systemd would.
    EXPECT_EQ(install_system_service(host), std::unexpected(installed_not_running(base.path())));
  }
  std::vector<std::string> environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const auto& [name, value] : parse_environment_file(test::read_text(units / "zelv-zentrix.env"))) {
    environment.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = exe.string();
  std::string verb = "daemon";
  std::array<char*, 3> argv{program.data(), verb.data(), nullptr};
  test::ChildProcess daemon([&] {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    return 127;
  });
  ASSERT_TRUE(daemon.started());
  const std::string expected = "Daemon mode: port=" + std::to_string(port) + ", auth=true";
  const bool up = test::wait_until(
      [&] {
        std::error_code ec;
        return fs::exists(base.path() / "daemon.log", ec) && test::read_text(base.path() / "daemon.log").find(expected) != std::string::npos;
      },
      std::chrono::seconds(90));
  EXPECT_TRUE(up) << (fs::exists(base.path() / "daemon.log") ? test::read_text(base.path() / "daemon.log") : "no daemon.log");
  daemon.signal(SIGTERM);
  EXPECT_GE(daemon.wait_for(std::chrono::seconds(30)), 0);
}

// A unit whose program was moved or replaced: status says it, and how to mend it, and a
// program that is gone is never called installed; the same for the task file.
TEST(BootTask, StatusComparesTheRecordedProgramWithThisOne) {
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  test::TempDir dir;
  record_systemctl(bin.path());
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (dir / "run").string());
  const fs::path first = dir / "first" / "zelv-zentrix";
  const fs::path other = dir / "other" / "zelv-zentrix";
  for (const auto& exe : {first, other}) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/true", exe);
  }
  for (const bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd" : "task file");
    BootHost host{.systemd = systemd, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                  .executable = first, .executable_error = {}, .root = false};
    (void)quiet_daemon_port(host);
    (void)install_system_service(host);
    auto status = system_service_status(host);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(status->program, first.string());
    EXPECT_EQ(status->detail.find(';'), std::string::npos) << status->detail;
    EXPECT_TRUE(boot_task_exists(host));
    EXPECT_EQ(boot_task_problem(host), std::nullopt);

    // Another program asks: the task runs the first one.
    BootHost elsewhere = host;
    elsewhere.executable = other;
    status = system_service_status(elsewhere);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->installed);
    EXPECT_NE(status->detail.find("; the boot task runs " + first.string() + ", not this program (" + other.string() +
                                  "): to run this one, run `zelv-zentrix service install` again"),
              std::string::npos)
        << status->detail;
    EXPECT_EQ(boot_task_other_program(host), std::nullopt);
    EXPECT_EQ(boot_task_other_program(elsewhere),
              "the boot task runs " + first.string() + ", not this program (" + other.string() +
                  "): to run this one, run `zelv-zentrix service install` again (as root) from the program's folder");

    // The program is moved away: nothing can start.
    fs::rename(first, dir / "moved");
    status = system_service_status(elsewhere);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->installed);
    const std::string problem = "The boot task runs " + first.string() +
                                ", which is missing or not executable: run `zelv-zentrix service install` again (as "
                                "root) from the program's folder";
    EXPECT_NE(status->detail.find(problem), std::string::npos) << status->detail;
    EXPECT_FALSE(boot_task_exists(elsewhere));
    EXPECT_EQ(boot_task_problem(elsewhere), problem);
    if (!systemd) {
      EXPECT_EQ(start_system_service(elsewhere), std::unexpected(problem));
    }
    // Installed again from where the program is now, it is whole.
    (void)install_system_service(elsewhere);
    EXPECT_TRUE(boot_task_exists(elsewhere));
    fs::rename(dir / "moved", first);
    ASSERT_TRUE(uninstall_system_service(elsewhere));
  }
}

// A unit somebody wrote or edited is kept beside the new one, and the text says where.
TEST(BootUnit, AHandEditedUnitIsKept) {
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  record_systemctl(bin.path());
  ScopedEnv path("PATH", bin.path().string());
  BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                .executable = "/usr/bin/env", .executable_error = {}, .root = os::is_root()};
  (void)quiet_daemon_port(host);
  (void)install_system_service(host);
  // Installed again unchanged: nothing to keep.
  EXPECT_EQ(install_system_service(host), std::unexpected(installed_not_running(base.path())));
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.service.bak"));

  const std::string edited = test::read_text(units / "zelv-zentrix.service") + "Nice=5\n";
  test::write_text(units / "zelv-zentrix.service", edited);
  EXPECT_EQ(install_system_service(host),
            std::unexpected(installed_not_running(base.path()) + " The former unit file, which differed, is kept as " +
                            (units / "zelv-zentrix.service.bak").string() + "."));
  EXPECT_EQ(test::read_text(units / "zelv-zentrix.service.bak"), edited);
  // Removing the service removes the kept copy too.
  ASSERT_TRUE(uninstall_system_service(host));
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.service.bak"));
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.service"));

  // A registration that fails puts the former unit back.
  test::write_text(units / "zelv-zentrix.service", edited);
  test::write_text(units / "zelv-zentrix.env", "ZENTRIX_BASE_DIR=\"" + base.path().string() + "\"\n");
  ASSERT_TRUE(os::write_file_atomic(bin / "systemctl",
                                    "#!/bin/sh\n[ \"$1\" = enable ] && { echo 'Failed to enable' >&2; exit 1; }\nexit 0\n",
                                    0755));
  EXPECT_FALSE(install_system_service(host));
  EXPECT_EQ(test::read_text(units / "zelv-zentrix.service"), edited);
}

// The boot task runs the daemon with the base folder it was installed with. An install
// from another base folder says so and changes nothing unless asked to move it; status and
// the watchdog's check say when the task's base folder is not the one in use, and when its
// environment file is gone.
TEST(BootUnit, TheBootTaskMovesToAnotherBaseFolderOnlyWhenAsked) {
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  test::TempDir other;
  record_systemctl(bin.path());
  ScopedEnv path("PATH", bin.path().string());
  BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                .executable = "/usr/bin/env", .executable_error = {}, .root = false};
  (void)quiet_daemon_port(host);
  (void)install_system_service(host);
  const std::string first = base.path().string();
  const std::string second = other.path().string();
  const fs::path env_file = units / "zelv-zentrix.env";
  const std::string installed_env = test::read_text(env_file);
  const std::string moved_here = "The boot task runs the daemon with the base folder " + first +
                                 ", not the one in use here (" + second + "): at boot and at each restart the daemon "
                                 "uses the settings, key and port of " + first + ". To work with that installation, "
                                 "set ZENTRIX_BASE_DIR=" + first + "; to move the boot task here, run `sudo "
                                 "ZENTRIX_BASE_DIR=" + second + " zelv-zentrix service install --move-base-folder`";
  {
    // What `sudo zelv-zentrix service install` runs when the installation's folder is elsewhere.
    ScopedEnv elsewhere("ZENTRIX_BASE_DIR", second);
    EXPECT_EQ(install_system_service(host),
              std::unexpected("Not installed: the boot task runs the daemon with the base folder " + first +
                              ", and this install would move it to " + second + " (its settings, key and port). "
                              "Nothing was changed. To install again for " + first + ", run `sudo ZENTRIX_BASE_DIR=" +
                              first + " zelv-zentrix service install`; to move the boot task to " + second +
                              ", add --move-base-folder."));
    EXPECT_EQ(test::read_text(env_file), installed_env);
    EXPECT_FALSE(fs::exists(other / "zentrix.toml")) << "a key was made for a base folder nothing installed";
    auto status = system_service_status(host);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(status->base_dir, first);
    EXPECT_EQ(status->detail, "state=STOPPED, auto_start=true; " + moved_here);
    // The watchdog and the window's self-heal see a task that does not run this installation.
    EXPECT_FALSE(boot_task_exists(host));
    EXPECT_EQ(boot_task_problem(host), moved_here);

    // Asked, it moves.
    (void)quiet_daemon_port(host);
    EXPECT_EQ(install_system_service(host, true), std::unexpected(installed_not_running(other.path())));
    EXPECT_EQ(parse_environment_file(test::read_text(env_file)).front(), (std::pair<std::string, std::string>{"ZENTRIX_BASE_DIR", second}));
    EXPECT_TRUE(boot_task_exists(host));
  }
  // Seen from the first folder, the task now runs the other one's daemon.
  auto status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_NE(status->detail.find("; The boot task runs the daemon with the base folder " + second +
                                ", not the one in use here (" + first + ")"),
            std::string::npos)
      << status->detail;

  // systemd refuses a unit whose environment file is gone: it is not installed.
  fs::remove(env_file);
  status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
  const std::string missing = "The boot task's environment file " + env_file.string() +
                              " is missing, and systemd does not start the unit without it: run `zelv-zentrix service "
                              "install` again (as root) from the program's folder, with ZENTRIX_BASE_DIR set to the "
                              "base folder the daemon is to use";
  EXPECT_EQ(status->detail, "state=STOPPED, auto_start=true; " + missing);
  EXPECT_EQ(boot_task_problem(host), missing);
}

// A unit of the former form (no environment file; variables, if any, in its own lines) is
// shown with the base folder it really runs the daemon with, and written in the current
// form with that folder and its variables; its former text is kept aside.
TEST(BootUnit, AFormerUnitIsBroughtToTheCurrentFormKeepingItsBaseFolder) {
  test::TempBaseDir base;
  test::TempDir bin;
  test::TempDir units;
  record_systemctl(bin.path());
  ScopedEnv path("PATH", bin.path().string());
  const BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                      .executable = "/usr/bin/env", .executable_error = {}, .root = false};
  const std::string ours = base.path().string();
  const struct {
    const char* name;
    std::string unit;
    StartEnvironment carried;
  } cases[] = {
      {"no variables: root's default", "[Service]\nType=simple\nExecStart=/usr/bin/env daemon\n",
       {{"ZENTRIX_BASE_DIR", "/var/lib/zelv-zentrix"}}},
      {"its own lines, quoted and not",
       "[Service]\nEnvironment=\"ZENTRIX_LOG=info debug\" ZENTRIX_BASE_DIR=" + ours +
           "\nEnvironment='ZENTRIX_CREDENTIALS_PASSPHRASE=a \"b\" $c' HOME=/root\nExecStart=/usr/bin/env daemon\n",
       {{"ZENTRIX_BASE_DIR", ours}, {"ZENTRIX_LOG", "info debug"}, {"ZENTRIX_CREDENTIALS_PASSPHRASE", "a \"b\" $c"}}},
      {"hostile lines are not carried over",
       "[Service]\nEnvironment=ZENTRIX_BASE_DIR=" + ours +
           " LD_PRELOAD=/tmp/evil.so\nExecStartPre=/bin/sh -c 'touch /tmp/owned'\nExecStart=/usr/bin/env daemon\n",
       {{"ZENTRIX_BASE_DIR", ours}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(units / "zelv-zentrix.service", c.unit);
    std::error_code ec;
    fs::remove(units / "zelv-zentrix.env", ec);
    auto status = system_service_status(host);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(status->base_dir, c.carried.front().second);
    EXPECT_NE(status->detail.find("the unit is of a former form (no environment file)"), std::string::npos)
        << status->detail;

    const auto brought = bring_boot_unit_to_current_form(host);
    ASSERT_TRUE(brought && *brought) << (brought ? brought->error() : "nothing done");
    EXPECT_EQ(**brought, "The boot task's unit was brought to the current form, with the base folder " +
                             c.carried.front().second + ". The former unit file, which differed, is kept as " +
                             (units / "zelv-zentrix.service.bak").string() + ".");
    EXPECT_EQ(test::read_text(units / "zelv-zentrix.service"),
              boot_unit_text("/usr/bin/env", units / "zelv-zentrix.env").value());
    EXPECT_EQ(parse_environment_file(test::read_text(units / "zelv-zentrix.env")), c.carried);
    EXPECT_EQ(test::read_text(units / "zelv-zentrix.service.bak"), c.unit);
    EXPECT_EQ(system_service_status(host)->base_dir, c.carried.front().second);
    // Once current, nothing more is done.
    EXPECT_FALSE(bring_boot_unit_to_current_form(host).has_value());
  }
}

// A daemon that cannot take its port ends at once: the install and the start say it is not
// running, with the reason it logged, and the command exits non-zero.
TEST(BootTask, AStartWhoseDaemonEndsAtOnceIsAFailureWithItsReason) {
  test::TempBaseDir base;
  const std::uint16_t port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    c.daemon = config::DaemonConfig{};
    c.daemon->port = port;
  });
  auto holder = test::start_listener(port);
  ASSERT_TRUE(holder.started());
  const std::string reason = "it ended at once: Daemon port " + std::to_string(port) + " already in use";
  for (const auto& verb : {"install", "start"}) {
    SCOPED_TRACE(verb);
    const auto run = test::run_zentrix({"service", verb});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
  }
  const auto status = test::run_zentrix({"service", "status"});
  EXPECT_NE(status.out.find("state=STOPPED"), std::string::npos) << status.out;
}

// Without systemd, an install while this installation's daemon runs says that one runs:
// a second would end at once on the instance lock.
TEST(BootTask, AnInstallWhileTheDaemonRunsSaysItRuns) {
  test::TempBaseDir base;
  test::TempDir dir;
  const fs::path program = dir / "bin" / "zelv-zentrix";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sh", program);
  ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (dir / "ours").string());
  ScopedEnv local("XDG_RUNTIME_DIR", (dir / "ours-local").string());
  auto ours = start_fake_daemon(program, *os::named_mutex_path("Global\\ZelvVxDaemon"));
  ASSERT_TRUE(ours.started());
  ASSERT_TRUE(test::wait_until([&] { return find_daemon_processes().size() == 1; }, std::chrono::seconds(10)));
  BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json",
                .executable = program, .executable_error = {}, .root = false};
  const auto port = quiet_daemon_port(host);
  // The stand-in holds the lock but serves nothing: the install says it does not answer.
  EXPECT_EQ(install_system_service(host),
            std::unexpected("Zelv Zentrix installed, but the daemon that runs (PID " + std::to_string(ours.pid()) +
                            ") does not answer: " + not_answering(base.path(), port) + "."));
  // The task file may hold the passphrase: it is the owner's only.
  EXPECT_EQ(fs::status(host.task_file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(stop_system_service(host), TextResult("Zelv Zentrix stopped."));
  EXPECT_EQ(ours.ended_by(std::chrono::seconds(5)), SIGKILL);
}

// Without systemd, a boot task of another base folder, or one recorded without its base
// folder (which runs with root's defaults), is not started from here, and a stop from
// here does not say stopped while that folder's daemon still answers.
TEST(BootTask, ATaskOfAnotherBaseFolderIsNotStartedNorSaidStoppedFromHere) {
  test::TempDir other;
  test::TempDir dir;
  const std::uint16_t port = test::free_tcp_port();
  std::unique_ptr<test::DaemonProcess> theirs;
  {
    ScopedEnv there("ZENTRIX_BASE_DIR", other.path().string());
    test::change_config([&](config::ZentrixConfig& c) {
      c.daemon = config::default_daemon_config();
      c.daemon->port = port;
      c.daemon->api_key = "their-own-key-of-32-characters!!";
    });
    theirs = std::make_unique<test::DaemonProcess>(
        other.path(), std::map<std::string, std::string>{{"ZENTRIX_RUNTIME_DIR", (dir / "theirs").string()}});
    ASSERT_TRUE(theirs->wait_listening()) << theirs->log();
  }
  test::TempBaseDir base;
  ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (dir / "ours").string());
  const BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json",
                      .executable = "/bin/true", .executable_error = {}, .root = false};
  const struct {
    const char* name;
    std::string environment;
    std::string recorded_base;
  } cases[] = {
      {"another base folder", R"(, "environment": {"ZENTRIX_BASE_DIR": ")" + other.path().string() + R"("})",
       other.path().string()},
      {"no base folder recorded", "", os::root_base_dir().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(host.task_file, R"({"command": "/bin/true", "arguments": ["daemon"])" + c.environment + "}");
    const auto started = start_system_service(host);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Not started: The boot task runs the daemon with the base folder " +
                                            c.recorded_base + ", not the one in use here (" + base.path().string() + ")"))
        << started.error();
  }
  // The other folder's daemon answers on its port: the stop does not say stopped.
  test::write_text(host.task_file, R"({"command": "/bin/true", "arguments": ["daemon"])" + cases[0].environment + "}");
  const auto stopped = stop_system_service(host);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("The daemon of the base folder " + other.path().string() +
                                          " was not stopped and still answers on port " + std::to_string(port) + "."))
      << stopped.error();
  EXPECT_EQ(theirs->wait_exit(std::chrono::seconds(0)), -1) << "the daemon of another base folder was stopped";
}

// Without systemd the task is only recorded: the text promises no start at boot, and
// says so when the daemon could not even be started now.
TEST(BootTask, WithoutSystemdTheTextSaysWhatIsTrue) {
  test::TempBaseDir base;
  test::TempDir dir;
  const BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json",
                      .executable = dir / "missing" / "zelv-zentrix", .executable_error = {}, .root = false};
  auto installed = install_system_service(host);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Zelv Zentrix installed, but the daemon did not start (")) << installed.error();
  EXPECT_NE(installed.error().find("Without systemd nothing starts it at boot or restarts it on failure"), std::string::npos)
      << installed.error();
  EXPECT_EQ(installed.error().find("auto-restarts"), std::string::npos) << installed.error();
  EXPECT_EQ(installed.error().find("Defender"), std::string::npos) << installed.error();
  // A task whose program is not there starts nothing: it is not called installed.
  EXPECT_FALSE(boot_task_exists(host));
  auto status = system_service_status(host);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->installed);
  EXPECT_FALSE(status->enabled);
  EXPECT_TRUE(status->detail.starts_with("state=STOPPED, auto_start=false; The boot task runs ")) << status->detail;
  EXPECT_EQ(config::load_config().value().daemon.value().api_key.size(), 32u);
}

// The real program, installed from a folder only root may change, without systemd.
// A daemon's child between fork and exec carries the daemon's command line too; it is not
// another daemon.
TEST(DaemonProcesses, ChildrenOfADaemonAreNotDaemonsOfTheirOwn) {
  auto snap = [](os::Pid pid, os::Pid ppid) {
    os::ProcessSnapshot p;
    p.pid = pid;
    p.ppid = ppid;
    return p;
  };
  EXPECT_EQ(outermost_processes({}), std::vector<std::uint32_t>{});
  EXPECT_EQ(outermost_processes({snap(10, 1), snap(11, 10), snap(12, 11)}), std::vector<std::uint32_t>{10});
  EXPECT_EQ(outermost_processes({snap(10, 1), snap(20, 5), snap(21, 20)}), (std::vector<std::uint32_t>{10, 20}));
}

// Stopping the service stops the daemon of this installation, which holds its lock, and
// leaves a daemon of another installation (another lock) running.
TEST(DaemonProcesses, StopEndsOnlyTheDaemonThatHoldsThisInstallationsLock) {
  test::TempBaseDir base;
  test::TempDir dir;
  const fs::path program = dir / "bin" / "zelv-zentrix";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sh", program);
  ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", (dir / "ours").string());
  ScopedEnv local("XDG_RUNTIME_DIR", (dir / "ours-local").string());
  auto ours = start_fake_daemon(program, *os::named_mutex_path("Global\\ZelvVxDaemon"));
  auto theirs = start_fake_daemon(program, dir / "theirs" / "ZelvVxDaemon.lock");
  ASSERT_TRUE(ours.started() && theirs.started());
  ASSERT_TRUE(test::wait_until([&] { return find_daemon_processes().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(find_daemon_processes(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(ours.pid())});

  const BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json",
                      .executable = program, .executable_error = {}, .root = os::is_root()};
  EXPECT_EQ(stop_system_service(host), TextResult("Zelv Zentrix stopped."));
  EXPECT_EQ(ours.ended_by(std::chrono::seconds(5)), SIGKILL);
  EXPECT_TRUE(theirs.running()) << "a daemon of another installation was stopped";
  EXPECT_TRUE(find_daemon_processes().empty());
}

// Every test program points the folders the program writes outside its base at private
// ones before its first test: a daemon a test starts with no more than its base folder
// writes its logon entry there, never into the system's autostart folder.
TEST(TestHermeticity, TheProgramStartedByATestWritesNothingOutsideItsPrivateFolders) {
  const fs::path temp = fs::temp_directory_path();
  for (const char* name : {"ZENTRIX_AUTOSTART_DIR", "ZENTRIX_SYSTEMD_UNIT_DIR", "ZENTRIX_DATA_DIR", "ZENTRIX_RUNTIME_DIR"}) {
    const auto value = os::env_value(name);
    ASSERT_TRUE(value && !value->empty()) << name << " is not set for the tests";
    EXPECT_TRUE(fs::path(*value).string().starts_with(temp.string())) << name << "=" << *value;
  }
  EXPECT_EQ(autostart_dir(), fs::path(*os::env_value("ZENTRIX_AUTOSTART_DIR")));
  test::TempBaseDir base;
  test::change_config([](config::ZentrixConfig& c) {
    c.daemon = config::DaemonConfig{};
    c.daemon->port = test::free_tcp_port();
  });
  const fs::path entry = autostart_dir() / kAutostartName;
  std::error_code ec;
  fs::remove(entry, ec);
  test::DaemonProcess daemon(base.path(), {});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log();
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(entry); }, std::chrono::seconds(30)));
}

TEST(BootTask, RealDaemonInstallStatusStopUninstall) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root");
  ZENTRIX_REQUIRE_PRIVATE_NETNS();
  test::TempBaseDir base;
  test::TempDir install;  // 0700, root's
  test::TempDir run;
  ScopedEnv runtime("ZENTRIX_RUNTIME_DIR", run.path().string());
  ScopedEnv autostart("ZENTRIX_AUTOSTART_DIR", (run / "autostart").string());
  const fs::path exe = install / "zelv-zentrix";
  fs::copy_file(test::program_path(), exe);
  fs::permissions(exe, fs::perms(0755));
  BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json", .executable = exe, .executable_error = {}, .root = true};
  // Every process of this copy ends with the test, also one still starting.
  const test::EndProcessesOf end_ours(exe);

  ::chmod(install.path().c_str(), 0777);
  auto refused = install_system_service(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to install the boot task: " + install.path().string() +
                                 " is writable by group or others (mode 777)");
  EXPECT_FALSE(fs::exists(host.task_file));
  ::chmod(install.path().c_str(), 0755);

  auto installed = install_system_service(host);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "Zelv Zentrix installed and started. Without systemd nothing starts it at boot or restarts it "
                        "on failure: after a reboot start it with `zelv-zentrix service start`.");
  // Generous: an ASan daemon starting on a loaded two-core machine can take many seconds.
  const bool healthy = test::wait_until(
      [] {
        net::HttpRequest health;
        health.url = "http://127.0.0.1:9090/api/health";
        health.total_timeout = std::chrono::seconds(2);
        auto answer = net::http_request(health);
        return answer && answer->status == 200;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(healthy);
  auto status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  ASSERT_TRUE(status->pid);
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(status->detail, "state=RUNNING, auto_start=false");
  // Daemons of other test programs may run meanwhile: this copy's must be one, and the one the
  // status names among all.
  const auto all = find_daemon_processes();
  EXPECT_EQ(test::daemons_of(exe).size(), 1u) << test::describe_processes(all);
  EXPECT_NE(std::find(all.begin(), all.end(), *status->pid), all.end()) << test::describe_processes(all);

  EXPECT_EQ(stop_system_service(host), TextResult("Zelv Zentrix stopped."));
  status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->detail, "state=STOPPED, auto_start=false");

  // Another program holds the port: the start says the daemon ended, and why. (The
  // stopped daemon's listening socket goes with the last of its process, which a loaded
  // machine may still be tearing down.)
  ASSERT_TRUE(test::wait_until(
      [] { return !os::tcp_connect_time("127.0.0.1", 9090, std::chrono::milliseconds(200)).has_value(); }, std::chrono::seconds(30)))
      << test::describe_processes(find_daemon_processes());
  {
    auto holder = test::start_listener(9090);
    ASSERT_TRUE(holder.started());
    const auto started = start_system_service(host);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(
        "Zelv Zentrix was started but is not running: it ended at once: Daemon port 9090 already in use ("))
        << started.error();
  }
  // Killed after its start, before it answers: the start says it ended. The task's
  // program is one killed before it can answer, whatever the machine's pace (a daemon
  // killed after its first answer did start, and is said to have).
  {
    const fs::path killed = install / "killed-at-start";
    ASSERT_TRUE(os::write_file_atomic(killed, "#!/bin/sh\nkill -KILL $$\n", 0755));
    auto task = nlohmann::json::parse(test::read_text(host.task_file));
    const auto recorded = task;
    task["command"] = killed.string();
    test::write_text(host.task_file, task.dump());
    const auto started = start_system_service(host);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Zelv Zentrix was started but is not running: it ended at once"))
        << started.error();
    test::write_text(host.task_file, recorded.dump());
  }
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_FALSE(boot_task_exists(host));
  EXPECT_EQ(start_system_service(host),
            std::unexpected("Task start failed: " + host.task_file.string() + " does not exist"));
}

// The base folder the daemon is started with is the one this program uses, as the file
// system resolves it: "x/.." after a link x is the folder above the link's target, which
// taking ".." off by its text would not give.
TEST(BootUnit, TheBaseFolderCarriedIsTheOneTheFileSystemResolves) {
  test::TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  fs::create_directories(dir / "other");
  fs::create_symlink(dir / "real" / "inner", dir / "other" / "x");
  ScopedEnv base("ZENTRIX_BASE_DIR", (dir / "other" / "x" / "..").string());
  std::string carried;
  for (const auto& [name, value] : daemon_start_environment()) {
    if (name == "ZENTRIX_BASE_DIR") carried = value;
  }
  EXPECT_EQ(carried, (dir / "real").string());
}

}  // namespace
}  // namespace zentrix::platform
