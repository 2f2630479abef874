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
EnvironmentFile=@ENVFILE@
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

std::string fill_marker(std::string text, std::string_view marker, std::string_view value) {
  text.replace(text.find(marker), marker.size(), value);
  return text;
}

bool is_start_variable(std::string_view name) {
  return std::find(kDaemonStartVariables.begin(), kDaemonStartVariables.end(), name) != kDaemonStartVariables.end();
}

// Inside double quotes systemd takes a backslash before these four as the character itself.
constexpr std::string_view kQuotedEscapes = "\\\"`$";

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
fs::path environment_path(const BootHost& host) { return host.unit_dir / kEnvironmentFileName; }
// Where a hand-edited unit is kept when the install replaces it (not a unit name:
// systemd does not load it).
fs::path kept_unit_path(const BootHost& host) { return host.unit_dir / (std::string(kUnitName) + ".bak"); }

bool task_recorded(const BootHost& host) {
  std::error_code ec;
  return fs::exists(host.systemd ? unit_path(host) : host.task_file, ec);
}

// What the recorded task runs, and with which start-up variables.
struct RecordedTask {
  std::optional<fs::path> program;
  StartEnvironment environment;
};

RecordedTask read_recorded_task(const BootHost& host) {
  RecordedTask task;
  if (host.systemd) {
    if (auto unit = os::read_regular_file(unit_path(host), 1 << 20)) task.program = unit_program(*unit);
    if (auto env = os::read_regular_file(environment_path(host), 1 << 20)) task.environment = parse_environment_file(*env);
    return task;
  }
  auto text = os::read_regular_file(host.task_file, 1 << 20);
  if (!text) return task;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return task;
  if (auto it = json.find("command"); it != json.end() && it->is_string()) task.program = it->get<std::string>();
  if (auto it = json.find("environment"); it != json.end() && it->is_object()) {
    for (const auto name : kDaemonStartVariables) {
      if (auto value = it->find(std::string(name)); value != it->end() && value->is_string()) {
        task.environment.emplace_back(std::string(name), value->get<std::string>());
      }
    }
  }
  return task;
}

std::string recorded_base_dir(const RecordedTask& task) {
  for (const auto& [name, value] : task.environment) {
    if (name == "ZENTRIX_BASE_DIR" && !value.empty()) return value;
  }
  // A task recorded without it runs the daemon as root, with root's default.
  return os::root_base_dir().string();
}

constexpr std::string_view kMend = "run `zelv-zentrix service install` again (as root) from the program's folder";

// Why the recorded task will not start: nullopt when its program is there.
std::optional<std::string> program_problem(const RecordedTask& task) {
  if (!task.program) return fmt::format("The boot task names no program: {}", kMend);
  if (!os::is_executable_file(*task.program)) {
    return fmt::format("The boot task runs {}, which is missing or not executable: {}", task.program->string(), kMend);
  }
  return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The daemon's environment for a detached start: the recorded start-up variables and no
// other value of them, whatever the starting shell has set.
std::vector<std::string> detached_environment(const StartEnvironment& environment) {
  std::vector<std::string> remove(kDaemonStartVariables.begin(), kDaemonStartVariables.end());
  return os::merged_environment(environment, remove);
}

std::optional<std::string> start_detached(const BootHost& host, const StartEnvironment& environment) {
  auto started = os::spawn_detached({host.executable.string(), "daemon"}, detached_environment(environment));
  if (!started) return started.error().message;
  return std::nullopt;
}

// Puts back what the install replaced: the former unit (or none) and environment file.
void restore_unit(const BootHost& host, const std::optional<std::string>& former_unit,
                  const std::optional<std::string>& former_environment) {
  std::error_code ec;
  if (former_unit) (void)os::write_file_atomic(unit_path(host), *former_unit, 0644);
  else fs::remove(unit_path(host), ec);
  if (former_environment) (void)os::write_file_atomic(environment_path(host), *former_environment, os::kOwnerOnly);
  else fs::remove(environment_path(host), ec);
  (void)run_tool({"systemctl", "daemon-reload"});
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

std::expected<std::string, std::string> boot_unit_text(const fs::path& exe, const fs::path& environment_file) {
  auto path = plain_path(exe);
  if (!path) return std::unexpected(path.error());
  auto env_path = plain_path(environment_file);
  if (!env_path) return std::unexpected(env_path.error());
  // The file's path is taken whole; only "%" is special there.
  std::string env_value;
  for (char c : *env_path) {
    if (c == '%') env_value += '%';
    env_value += c;
  }
  // A quoted first word of ExecStart takes C escapes, and "%" starts a specifier
  // (variables are not expanded in the program's path).
  std::string quoted = "\"";
  for (char c : *path) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return fill_marker(fill(kUnitTemplate, quoted), "@ENVFILE@", env_value);
}

std::optional<fs::path> unit_program(std::string_view unit_text) {
  std::optional<fs::path> program;
  std::string_view rest = unit_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = base::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.starts_with("ExecStart=")) continue;
    line.remove_prefix(10);
    // Prefixes such as "-" or "@" before the path change how it runs, not what.
    while (!line.empty() && std::string_view("-@:+!").find(line.front()) != std::string_view::npos) line.remove_prefix(1);
    std::string path;
    if (line.starts_with('"')) {
      for (std::size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        path += line[i];
      }
    } else {
      path = std::string(line.substr(0, line.find_first_of(" \t")));
    }
    std::string unescaped;
    for (std::size_t i = 0; i < path.size(); ++i) {
      unescaped += path[i];
      if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == '%') ++i;
    }
    if (!unescaped.empty()) program = unescaped;
  }
  return program;
}

StartEnvironment daemon_start_environment() {
  StartEnvironment out;
  for (const auto name : kDaemonStartVariables) {
    if (name == "ZENTRIX_BASE_DIR") {
      std::error_code ec;
      const fs::path base = config::base_dir();
      const fs::path absolute = fs::absolute(base, ec);
      out.emplace_back(std::string(name), (ec ? base : absolute).lexically_normal().string());
      continue;
    }
    if (auto value = os::env_value(name); value && !value->empty()) out.emplace_back(std::string(name), *value);
  }
  return out;
}

std::expected<std::string, std::string> environment_file_text(const StartEnvironment& environment) {
  std::string text = "# The start-up settings of the Zelv Zentrix daemon, as `zelv-zentrix service install` ran.\n";
  for (const auto& [name, value] : environment) {
    if (base::has_control_char(value) || !base::is_valid_utf8(value)) {
      return std::unexpected(fmt::format("Cannot pass {} to the daemon's service: its value holds a control character",
                                         name));
    }
    text += name + "=\"";
    for (char c : value) {
      if (kQuotedEscapes.find(c) != std::string_view::npos) text += '\\';
      text += c;
    }
    text += "\"\n";
  }
  return text;
}

StartEnvironment parse_environment_file(std::string_view text) {
  StartEnvironment out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = base::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(base::trim(line.substr(0, eq)));
    std::string_view raw = base::trim(line.substr(eq + 1));
    std::string value;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && kQuotedEscapes.find(raw[i + 1]) != std::string_view::npos) ++i;
        value += raw[i];
      }
    } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = std::string(raw.substr(1, raw.size() - 2));
    } else {
      value = std::string(raw);
    }
    if (!is_start_variable(name)) continue;
    std::erase_if(out, [&](const auto& entry) { return entry.first == name; });
    out.emplace_back(name, std::move(value));
  }
  return out;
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
    if (auto trusted = os::check_trusted_path(host.executable); !trusted) {
      return std::unexpected(fmt::format("Refusing to install the boot task: {}", trusted.error().message));
    }
  }
  // The daemon's API is closed by a key from its first start on, however it is installed.
  auto made_key = config::ensure_stored_daemon_api_key();
  if (!made_key) return std::unexpected(fmt::format("Could not give the daemon an API key: {}", user_message(made_key.error())));
  if (*made_key) logger()->info("Generated a daemon API key");
  delete_legacy_tasks();

  const StartEnvironment environment = daemon_start_environment();
  if (host.systemd) {
    auto unit = boot_unit_text(host.executable, environment_path(host));
    if (!unit) return std::unexpected(unit.error());
    auto env_text = environment_file_text(environment);
    if (!env_text) return std::unexpected(env_text.error());
    std::optional<std::string> former_unit;
    std::optional<std::string> former_environment;
    if (auto text = os::read_regular_file(unit_path(host), 1 << 20)) former_unit = std::move(*text);
    if (auto text = os::read_regular_file(environment_path(host), 1 << 20)) former_environment = std::move(*text);
    // A unit that is not what this install writes was made or edited by someone: it is kept.
    std::string kept;
    if (former_unit && *former_unit != *unit) {
      if (auto copied = os::write_file_atomic(kept_unit_path(host), *former_unit, 0644); !copied) {
        return std::unexpected(fmt::format("Could not keep a copy of the former unit file: {}", copied.error().message));
      }
      kept = fmt::format(" The former unit file, which differed, is kept as {}.", kept_unit_path(host).string());
    }
    // Root's and owner-only: it may hold the credentials passphrase.
    if (auto written = os::write_file_atomic(environment_path(host), *env_text, os::kOwnerOnly); !written) {
      return std::unexpected(fmt::format("Could not write the service's environment file: {}", written.error().message));
    }
    if (auto written = os::write_file_atomic(unit_path(host), *unit, 0644); !written) {
      restore_unit(host, former_unit, former_environment);
      return std::unexpected(fmt::format("Could not write unit file: {}", written.error().message));
    }
    auto reload = run_tool({"systemctl", "daemon-reload"});
    if (!reload) {
      restore_unit(host, former_unit, former_environment);
      return std::unexpected(fmt::format("systemctl daemon-reload failed: {}", reload.error()));
    }
    auto enable = systemctl("enable");
    // A unit that is not registered does not start at boot: it is not left behind as if it were.
    if (!enable) {
      restore_unit(host, former_unit, former_environment);
      return std::unexpected(fmt::format("systemctl enable failed: {}", enable.error()));
    }
    if (!enable->output.success()) {
      restore_unit(host, former_unit, former_environment);
      return std::unexpected(fmt::format("Unit registration failed: {}", enable->joined()));
    }
    (void)systemctl("start");
    // The unit names no user: systemd runs it as root.
    return fmt::format("{} installed — starts at boot as root and auto-restarts on failure, with the base folder {}.{}",
                       kDisplayName, recorded_base_dir({std::nullopt, environment}), kept);
  }
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  for (const auto& [name, value] : environment) variables[name] = value;
  const nlohmann::ordered_json task{
      {"command", host.executable.string()}, {"arguments", {"daemon"}}, {"environment", std::move(variables)}};
  // Owner-only: it may hold the credentials passphrase.
  if (auto written = os::write_file_atomic(host.task_file, task.dump(2) + "\n", os::kOwnerOnly); !written) {
    return std::unexpected(fmt::format("Could not write task definition: {}", written.error().message));
  }
  // A second daemon would end at once on the instance lock: the one that runs is said.
  if (const auto running = find_daemon_processes(); !running.empty()) {
    return fmt::format("{} installed. The daemon already runs (PID {}) and keeps the settings it started with; "
                       "without systemd nothing starts it at boot or restarts it on failure: after a reboot start it "
                       "with `zelv-zentrix service start`.",
                       kDisplayName, running.front());
  }
  // Without systemd nothing starts the daemon at boot or after a failure: the text says
  // so rather than promise it.
  if (auto error = start_detached(host, environment)) {
    logger()->warn("Detached start of the daemon failed: {}", *error);
    return fmt::format("{} installed, but the daemon did not start ({}). Without systemd nothing starts it at boot "
                       "or restarts it on failure: start it with `zelv-zentrix service start`.",
                       kDisplayName, *error);
  }
  return fmt::format("{} installed and started. Without systemd nothing starts it at boot or restarts it on "
                     "failure: after a reboot start it with `zelv-zentrix service start`.",
                     kDisplayName);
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
  const auto task = read_recorded_task(host);
  if (auto problem = program_problem(task)) return std::unexpected(*problem);
  // As at the install: root runs only a program that root alone may replace.
  if (host.root) {
    if (auto trusted = os::check_trusted_path(*task.program); !trusted) {
      return std::unexpected(fmt::format("Refusing to start the boot task: {}", trusted.error().message));
    }
  }
  BootHost recorded = host;
  recorded.executable = *task.program;
  if (auto error = start_detached(recorded, task.environment)) {
    return std::unexpected(fmt::format("Detached start failed: {}", *error));
  }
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
    fs::remove(environment_path(host), ec);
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
  const auto task = read_recorded_task(host);
  status.program = task.program ? task.program->string() : std::string();
  status.base_dir = recorded_base_dir(task);
  // A task whose program is gone starts nothing, at boot or now.
  const auto problem = program_problem(task);
  status.installed = !problem;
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
  if (problem) {
    status.detail += "; " + *problem;
  } else if (!host.executable.empty() && !same_file(*task.program, host.executable)) {
    status.detail += fmt::format("; the boot task runs {}, not this program ({}): to run this one, {}",
                                 task.program->string(), host.executable.string(), kMend);
  }
  return status;
}

std::optional<std::string> boot_task_program_problem(const BootHost& host) {
  if (!task_recorded(host)) return std::nullopt;
  return program_problem(read_recorded_task(host));
}

bool boot_task_exists(const BootHost& host) { return task_recorded(host) && !boot_task_program_problem(host); }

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
