#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <memory>
#include <chrono>
#include <filesystem>

#include "config/store.h"
#include "net/http_client.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/named_mutex.h"
#include "os/paths.h"
#include "os/subprocess.h"
#include "platform/boot_task.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/ports.h"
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

  auto status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->detail, "Daemon not installed.");

  auto installed = install_system_service(host);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "Zelv Zentrix installed — starts at boot as root and auto-restarts on failure, with the base "
                        "folder " + base.path().string() + ".");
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
  EXPECT_EQ(start_system_service(host), "Zelv Zentrix started.");
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.service"));
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.env"));
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_EQ(test::read_text(record),
            "daemon-reload\nenable zelv-zentrix.service\nstart zelv-zentrix.service\n"
            "is-enabled zelv-zentrix.service\nstart zelv-zentrix.service\n"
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
  const BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                      .executable = "/usr/bin/env", .executable_error = {}, .root = os::is_root()};
  auto installed = install_system_service(host);
  ASSERT_TRUE(installed) << installed.error();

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
  ASSERT_TRUE(install_system_service(host));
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
  {
    ScopedEnv path("PATH", bin.path().string());
    auto installed = install_system_service(host);
    ASSERT_TRUE(installed) << installed.error();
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
    ASSERT_TRUE(install_system_service(host));
    auto status = system_service_status(host);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(status->program, first.string());
    EXPECT_EQ(status->detail.find(';'), std::string::npos) << status->detail;
    EXPECT_TRUE(boot_task_exists(host));
    EXPECT_EQ(boot_task_program_problem(host), std::nullopt);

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
    EXPECT_EQ(boot_task_program_problem(elsewhere), problem);
    if (!systemd) {
      EXPECT_EQ(start_system_service(elsewhere), std::unexpected(problem));
    }
    // Installed again from where the program is now, it is whole.
    ASSERT_TRUE(install_system_service(elsewhere));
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
  const BootHost host{.systemd = true, .unit_dir = units.path(), .task_file = base.path() / "boot-task.json",
                      .executable = "/usr/bin/env", .executable_error = {}, .root = os::is_root()};
  ASSERT_TRUE(install_system_service(host));
  // Installed again unchanged: nothing to keep.
  auto again = install_system_service(host);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("kept"), std::string::npos) << *again;
  EXPECT_FALSE(fs::exists(units / "zelv-zentrix.service.bak"));

  const std::string edited = test::read_text(units / "zelv-zentrix.service") + "Nice=5\n";
  test::write_text(units / "zelv-zentrix.service", edited);
  auto replaced = install_system_service(host);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->ends_with(" The former unit file, which differed, is kept as " +
                                  (units / "zelv-zentrix.service.bak").string() + "."))
      << *replaced;
  EXPECT_EQ(test::read_text(units / "zelv-zentrix.service.bak"), edited);

  // A registration that fails puts the former unit back.
  test::write_text(units / "zelv-zentrix.service", edited);
  ASSERT_TRUE(os::write_file_atomic(bin / "systemctl",
                                    "#!/bin/sh\n[ \"$1\" = enable ] && { echo 'Failed to enable' >&2; exit 1; }\nexit 0\n",
                                    0755));
  EXPECT_FALSE(install_system_service(host));
  EXPECT_EQ(test::read_text(units / "zelv-zentrix.service"), edited);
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
  const BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json",
                      .executable = program, .executable_error = {}, .root = false};
  auto installed = install_system_service(host);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->starts_with("Zelv Zentrix installed. The daemon already runs (PID " + std::to_string(ours.pid()) +
                                     ") and keeps the settings it started with"))
      << *installed;
  EXPECT_EQ(installed->find("started."), std::string::npos) << *installed;
  // The task file may hold the passphrase: it is the owner's only.
  EXPECT_EQ(fs::status(host.task_file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(stop_system_service(host), "Zelv Zentrix stopped.");
  EXPECT_EQ(ours.ended_by(std::chrono::seconds(5)), SIGKILL);
}

// Without systemd the task is only recorded: the text promises no start at boot, and
// says so when the daemon could not even be started now.
TEST(BootTask, WithoutSystemdTheTextSaysWhatIsTrue) {
  test::TempBaseDir base;
  test::TempDir dir;
  const BootHost host{.systemd = false, .unit_dir = {}, .task_file = base.path() / "boot-task.json",
                      .executable = dir / "missing" / "zelv-zentrix", .executable_error = {}, .root = false};
  auto installed = install_system_service(host);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->starts_with("Zelv Zentrix installed, but the daemon did not start (")) << *installed;
  EXPECT_NE(installed->find("Without systemd nothing starts it at boot or restarts it on failure"), std::string::npos)
      << *installed;
  EXPECT_EQ(installed->find("auto-restarts"), std::string::npos) << *installed;
  EXPECT_EQ(installed->find("Defender"), std::string::npos) << *installed;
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
  EXPECT_EQ(stop_system_service(host), "Zelv Zentrix stopped.");
  EXPECT_EQ(ours.ended_by(std::chrono::seconds(5)), SIGKILL);
  EXPECT_TRUE(theirs.running()) << "a daemon of another installation was stopped";
  EXPECT_TRUE(find_daemon_processes().empty());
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

  EXPECT_EQ(stop_system_service(host), "Zelv Zentrix stopped.");
  status = system_service_status(host);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->detail, "state=STOPPED, auto_start=false");
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_EQ(uninstall_system_service(host), "Zelv Zentrix removed.");
  EXPECT_FALSE(boot_task_exists(host));
  EXPECT_EQ(start_system_service(host),
            std::unexpected("Task start failed: " + host.task_file.string() + " does not exist"));
}

}  // namespace
}  // namespace zentrix::platform
