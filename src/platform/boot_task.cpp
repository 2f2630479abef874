#include "platform/boot_task.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/store.h"
#include "daemon/daemon.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/file_holders.h"
#include "os/named_mutex.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/self.h"
#include "os/service_manager.h"
#include "os/subprocess.h"
#include "platform/task_xml.h"
#include "process/kill.h"

namespace zentrix::platform {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("platform");
  return l;
}

constexpr std::chrono::seconds kToolTimeout{60};

constexpr std::string_view kUnitTemplate = R"([Unit]
Description=Zelv Zentrix background daemon (heartbeat, commands, backups).
Wants=network-online.target
After=network-online.target

[Service]
Type=simple
ExecStart=@EXEC@ daemon
Restart=on-failure
RestartSec=60

[Install]
WantedBy=multi-user.target
)";

constexpr std::string_view kAutostartTemplate = R"([Desktop Entry]
Type=Application
Name=Zelv Zentrix
Comment=Zelv Zentrix tray/GUI — starts minimized at logon (delayed so the notification area is ready).
Exec=@EXEC@ --minimized
Terminal=false
X-GNOME-Autostart-Delay=30
)";

std::string fill(std::string_view templ, std::string_view value) {
  std::string text(templ);
  text.replace(text.find("@EXEC@"), 6, value);
  return text;
}

// A line break would start a new line of the file: only plain paths are written.
std::expected<std::string, std::string> plain_path(const fs::path& exe) {
  const std::string path = exe.string();
  if (path.empty() || exe.is_relative() || base::has_control_char(path) || !base::is_valid_utf8(path)) {
    return std::unexpected(fmt::format("Cannot use executable path '{}' in a start entry", path));
  }
  return path;
}

struct Ran {
  os::CommandOutput output;
  [[nodiscard]] std::string joined() const {
    return std::string(base::trim(base::to_valid_utf8(output.stdout_text))) +
           std::string(base::trim(base::to_valid_utf8(output.stderr_text)));
  }
};

// The tool's run, or why it could not be started.
std::expected<Ran, std::string> run_tool(std::vector<std::string> argv) {
  os::Command command;
  command.description = fmt::format("Run {}", argv.front());
  command.argv = std::move(argv);
  command.timeout = kToolTimeout;
  auto out = os::run_command(command);
  if (!out) return std::unexpected(out.error().message);
  return Ran{std::move(*out)};
}

std::expected<Ran, std::string> systemctl(std::string_view verb) {
  return run_tool({"systemctl", std::string(verb), std::string(kUnitName)});
}

fs::path unit_path(const BootHost& host) { return host.unit_dir / kUnitName; }

bool task_recorded(const BootHost& host) {
  std::error_code ec;
  return fs::exists(host.systemd ? unit_path(host) : host.task_file, ec);
}

std::optional<std::string> start_detached(const BootHost& host) {
  auto started = os::spawn_detached({host.executable.string(), "daemon"});
  if (!started) return started.error().message;
  return std::nullopt;
}

bool is_daemon_process(const std::vector<std::string>& args, std::string_view name) {
  const std::string exe = args.empty() ? std::string(name) : fs::path(args.front()).filename().string();
  if (exe != "zelv-zentrix" && exe != "zelv-vx") return false;
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "daemon") != args.end();
}

}  // namespace

BootHost current_boot_host() {
  BootHost host;
  host.systemd = os::systemd_booted();
  host.unit_dir = os::env_or("ZENTRIX_SYSTEMD_UNIT_DIR", "/etc/systemd/system");
  host.task_file = config::base_dir() / "boot-task.json";
  if (auto exe = os::current_executable()) {
    host.executable = *exe;
  } else {
    host.executable_error = exe.error().message;
  }
  host.root = os::is_root();
  return host;
}

std::string_view service_platform_name(const BootHost& host) {
  return host.systemd ? "Linux (systemd)" : "Linux (task file)";
}

std::expected<std::string, std::string> boot_unit_text(const fs::path& exe) {
  auto path = plain_path(exe);
  if (!path) return std::unexpected(path.error());
  // A quoted first word of ExecStart takes C escapes, and "%" starts a specifier
  // (variables are not expanded in the program's path).
  std::string quoted = "\"";
  for (char c : *path) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return fill(kUnitTemplate, quoted);
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& exe) {
  auto path = plain_path(exe);
  if (!path) return std::unexpected(path.error());
  // Exec quoting: a backslash before '"', '`', '$' and '\' inside double quotes; the
  // entry's string escaping then doubles every backslash; "%" is a field code.
  std::string quoted = "\"";
  for (char c : *path) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return fill(kAutostartTemplate, quoted);
}

TextResult install_system_service(const BootHost& host) {
  if (host.executable.empty()) return std::unexpected(fmt::format("Cannot determine executable path: {}", host.executable_error));
  // The task runs the executable as root at every boot: whoever may replace it, or a
  // folder above it, would own the machine.
  if (host.root) {
    if (auto trusted = os::check_root_trusted_path(host.executable); !trusted) {
      return std::unexpected(fmt::format("Refusing to install the boot task: {}", trusted.error().message));
    }
  }
  // The daemon's API is closed by a key from its first start on, however it is installed.
  auto made_key = config::ensure_stored_daemon_api_key();
  if (!made_key) return std::unexpected(fmt::format("Could not give the daemon an API key: {}", user_message(made_key.error())));
  if (*made_key) logger()->info("Generated a daemon API key");
  delete_legacy_tasks();

  if (host.systemd) {
    auto unit = boot_unit_text(host.executable);
    if (!unit) return std::unexpected(unit.error());
    if (auto written = os::write_file_atomic(unit_path(host), *unit, 0644); !written) {
      return std::unexpected(fmt::format("Could not write unit file: {}", written.error().message));
    }
    auto reload = run_tool({"systemctl", "daemon-reload"});
    if (!reload) return std::unexpected(fmt::format("systemctl daemon-reload failed: {}", reload.error()));
    auto enable = systemctl("enable");
    if (!enable) return std::unexpected(fmt::format("systemctl enable failed: {}", enable.error()));
    if (!enable->output.success()) return std::unexpected(fmt::format("Unit registration failed: {}", enable->joined()));
    (void)systemctl("start");
  } else {
    const nlohmann::ordered_json task{{"command", host.executable.string()}, {"arguments", {"daemon"}}};
    if (auto written = os::write_file_atomic(host.task_file, task.dump(2) + "\n", 0644); !written) {
      return std::unexpected(fmt::format("Could not write task definition: {}", written.error().message));
    }
    // Without systemd nothing starts the daemon at boot or after a failure: the text says
    // so rather than promise it.
    if (auto error = start_detached(host)) {
      logger()->warn("Detached start of the daemon failed: {}", *error);
      return fmt::format("{} installed, but the daemon did not start ({}). Without systemd nothing starts it at boot "
                         "or restarts it on failure: start it with `zelv-zentrix service start`.",
                         kDisplayName, *error);
    }
    return fmt::format("{} installed and started. Without systemd nothing starts it at boot or restarts it on "
                       "failure: after a reboot start it with `zelv-zentrix service start`.",
                       kDisplayName);
  }
  // The unit names no user: systemd runs it as root.
  return fmt::format("{} installed — starts at boot as root and auto-restarts on failure.", kDisplayName);
}

std::string stop_system_service(const BootHost& host) {
  if (host.systemd) (void)systemctl("stop");
  // Also a daemon that was started by hand rather than by the task.
  for (auto pid : find_daemon_processes()) {
    if (auto killed = process::kill_process_tree(pid); !killed) {
      logger()->warn("Could not stop daemon PID {}: {}", pid, killed.error().to_string());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return fmt::format("{} stopped.", kDisplayName);
}

TextResult start_system_service(const BootHost& host) {
  if (host.systemd) {
    auto start = systemctl("start");
    if (!start) return std::unexpected(fmt::format("systemctl start failed: {}", start.error()));
    if (!start->output.success()) return std::unexpected(fmt::format("Service start failed: {}", start->joined()));
    return fmt::format("{} started.", kDisplayName);
  }
  if (!task_recorded(host)) {
    return std::unexpected(fmt::format("Task start failed: {} does not exist", host.task_file.string()));
  }
  if (host.executable.empty()) return std::unexpected(fmt::format("Cannot determine executable path: {}", host.executable_error));
  if (auto error = start_detached(host)) return std::unexpected(fmt::format("Detached start failed: {}", *error));
  return fmt::format("{} started.", kDisplayName);
}

TextResult uninstall_system_service(const BootHost& host) {
  (void)stop_system_service(host);
  delete_legacy_tasks();
  std::error_code ec;
  if (host.systemd) {
    auto disable = systemctl("disable");
    if (!disable) return std::unexpected(fmt::format("systemctl disable failed: {}", disable.error()));
    fs::remove(unit_path(host), ec);
    if (ec) return std::unexpected(fmt::format("Task deletion failed: {}", ec.message()));
    (void)run_tool({"systemctl", "daemon-reload"});
  } else {
    fs::remove(host.task_file, ec);
    if (ec) return std::unexpected(fmt::format("Task deletion failed: {}", ec.message()));
  }
  return fmt::format("{} removed.", kDisplayName);
}

std::expected<SystemServiceStatus, std::string> system_service_status(const BootHost& host) {
  SystemServiceStatus status;
  if (!task_recorded(host)) {
    status.detail = check_defender_quarantine().value_or("Daemon not installed.");
    return status;
  }
  status.installed = true;
  if (host.systemd) {
    auto enabled = systemctl("is-enabled");
    if (!enabled) return std::unexpected(fmt::format("systemctl query failed: {}", enabled.error()));
    status.enabled = base::trim(enabled->output.stdout_text) == "enabled";
  }
  // Without systemd nothing starts a recorded task at boot: it is not enabled.
  const auto daemons = find_daemon_processes();
  if (!daemons.empty()) {
    status.running = true;
    status.pid = daemons.front();
  }
  status.detail = fmt::format("state={}, auto_start={}", status.running ? "RUNNING" : "STOPPED", status.enabled);
  return status;
}

bool boot_task_exists(const BootHost& host) { return task_recorded(host); }

fs::path autostart_dir() {
  if (auto dir = os::env_value("ZENTRIX_AUTOSTART_DIR"); dir && !dir->empty()) return *dir;
  if (os::is_root()) return "/etc/xdg/autostart";
  if (auto config = os::env_value("XDG_CONFIG_HOME"); config && !config->empty()) return fs::path(*config) / "autostart";
  if (auto home = os::home_dir()) return *home / ".config" / "autostart";
  return {};
}

void install_gui_logon_task() {
  auto exe = os::current_executable();
  if (!exe) return;
  auto text = autostart_entry_text(*exe);
  const fs::path dir = autostart_dir();
  if (!text || dir.empty()) return;
  (void)os::write_file_atomic(dir / kAutostartName, *text, 0644);
}

void delete_legacy_tasks() {}

bool process_is_elevated() { return os::is_root(); }

std::vector<std::uint32_t> outermost_processes(const std::vector<os::ProcessSnapshot>& carrying) {
  std::vector<std::uint32_t> out;
  for (const auto& p : carrying) {
    const bool parent_carries =
        std::any_of(carrying.begin(), carrying.end(), [&](const os::ProcessSnapshot& q) { return q.pid == p.ppid; });
    if (!parent_carries) out.push_back(p.pid);
  }
  return out;
}

std::vector<std::uint32_t> find_daemon_processes() {
  // This installation's daemon is the one that holds its instance lock: a daemon of
  // another base folder, user or test holds another lock file and is none of ours.
  std::vector<os::Pid> holders;
  for (std::string_view name : {daemon::kGlobalMutexName, daemon::kLocalMutexName}) {
    auto lock_file = os::named_mutex_path(name);
    if (!lock_file) continue;
    for (const auto pid : os::file_holder_pids(*lock_file)) holders.push_back(pid);
  }
  std::vector<os::ProcessSnapshot> found;
  const auto self = os::current_pid();
  const auto parents = os::ancestor_pids();
  for (const auto pid : holders) {
    if (pid == self || std::find(parents.begin(), parents.end(), pid) != parents.end()) continue;
    auto p = os::read_process(pid);
    if (!p || std::any_of(found.begin(), found.end(), [&](const auto& q) { return q.pid == pid; })) continue;
    if (is_daemon_process(os::process_args(pid), p->name)) found.push_back(*p);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return outermost_processes(found);
}

}  // namespace zentrix::platform
