#include "platform/boot_task.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "daemon/daemon.h"
#include "daemon/proof.h"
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
  // A unit of the former form: its variables are its own Environment= lines.
  bool former_form = false;
  // The unit reads an environment file that is not there: systemd does not start it.
  bool environment_missing = false;
};

// The words of a unit's Environment= value: assignments separated by blanks, each may be
// quoted whole; a backslash inside double quotes takes the next character as it is.
StartEnvironment unit_environment_words(std::string_view value) {
  StartEnvironment out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size()) break;
    std::string word;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') {
      const char quote = value[i];
      if (quote != '"' && quote != '\'') {
        word += value[i++];
        continue;
      }
      for (++i; i < value.size() && value[i] != quote; ++i) {
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        word += value[i];
      }
      if (i < value.size()) ++i;
    }
    const auto eq = word.find('=');
    if (eq == std::string::npos || !is_start_variable(std::string_view(word).substr(0, eq))) continue;
    std::erase_if(out, [&](const auto& entry) { return entry.first == word.substr(0, eq); });
    out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return out;
}

// The start-up variables a unit's own Environment= lines set, and whether it reads an
// environment file.
RecordedTask read_unit(std::string_view unit_text) {
  RecordedTask task;
  task.program = unit_program(unit_text);
  task.former_form = true;
  while (!unit_text.empty()) {
    const auto end = unit_text.find('\n');
    const std::string_view line = base::trim(unit_text.substr(0, end));
    unit_text = end == std::string_view::npos ? std::string_view{} : unit_text.substr(end + 1);
    if (line.starts_with("EnvironmentFile=")) task.former_form = false;
    if (!line.starts_with("Environment=")) continue;
    for (auto& [name, value] : unit_environment_words(line.substr(12))) {
      std::erase_if(task.environment, [&](const auto& entry) { return entry.first == name; });
      task.environment.emplace_back(std::move(name), std::move(value));
    }
  }
  return task;
}

RecordedTask read_recorded_task(const BootHost& host) {
  RecordedTask task;
  if (host.systemd) {
    auto unit = os::read_regular_file(unit_path(host), 1 << 20);
    if (!unit) return task;
    task = read_unit(*unit);
    if (task.former_form) return task;
    // The current form carries every variable in its file.
    auto env = os::read_regular_file(environment_path(host), 1 << 20);
    task.environment = env ? parse_environment_file(*env) : StartEnvironment{};
    std::error_code ec;
    task.environment_missing = !env && !fs::exists(environment_path(host), ec);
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

// Why the recorded task will not start: nullopt when its program and its environment file
// are there.
std::optional<std::string> program_problem(const BootHost& host, const RecordedTask& task) {
  if (!task.program) return fmt::format("The boot task names no program: {}", kMend);
  if (!os::is_executable_file(*task.program)) {
    return fmt::format("The boot task runs {}, which is missing or not executable: {}", task.program->string(), kMend);
  }
  if (task.environment_missing) {
    return fmt::format("The boot task's environment file {} is missing, and systemd does not start the unit without "
                       "it: {}, with ZENTRIX_BASE_DIR set to the base folder the daemon is to use",
                       environment_path(host).string(), kMend);
  }
  return std::nullopt;
}

// The base folder this process uses, as an install records it.
std::string base_dir_in_use() {
  for (auto& [name, value] : daemon_start_environment()) {
    if (name == "ZENTRIX_BASE_DIR") return value;
  }
  return config::base_dir().string();
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// How the boot task's base folder differs from the one in use: nullopt when they are the same.
std::optional<std::string> base_folder_problem(const RecordedTask& task) {
  // Without its file the task's base folder is unknown; the missing file is the problem.
  if (task.environment_missing) return std::nullopt;
  const std::string recorded = recorded_base_dir(task);
  const std::string in_use = base_dir_in_use();
  if (same_folder(recorded, in_use)) return std::nullopt;
  return fmt::format("The boot task runs the daemon with the base folder {}, not the one in use here ({}): at boot "
                     "and at each restart the daemon uses the settings, key and port of {}. To work with that "
                     "installation, set ZENTRIX_BASE_DIR={}; to move the boot task here, run `sudo "
                     "ZENTRIX_BASE_DIR={} zelv-zentrix service install --move-base-folder`",
                     recorded, in_use, recorded, recorded, in_use);
}

std::optional<std::string> task_problem(const BootHost& host, const RecordedTask& task) {
  if (auto problem = program_problem(host, task)) return problem;
  return base_folder_problem(task);
}

// The last error the daemon logged past `offset` of its log (at most 1 MiB of it), without
// time and level.
std::optional<std::string> logged_error(const fs::path& log, std::uintmax_t offset) {
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (ec) return std::nullopt;
  if (size < offset) offset = 0;  // a new file
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(static_cast<std::size_t>(std::min<std::uintmax_t>(size - offset, 1 << 20)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  std::string_view rest = text;
  std::optional<std::string> found;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // "<time> error <logger>: <message>"
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view after = base::trim(line.substr(space));
    if (!after.starts_with("error ")) continue;
    const auto colon = after.find(": ");
    if (colon == std::string_view::npos) continue;
    // The callers end the sentence.
    std::string_view message = base::trim(after.substr(colon + 2));
    while (message.ends_with('.')) message.remove_suffix(1);
    found = base::to_valid_utf8(message);
  }
  return found;
}

std::uintmax_t log_size(const fs::path& log) {
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  return ec ? 0 : size;
}

// Whether the daemon a start handed over to still runs: the process it started, else the
// unit (whose daemon, once ended, is "activating" until systemd restarts it, or "failed"),
// else a daemon holding this installation's lock.
bool started_daemon_runs(const BootHost& host, std::optional<os::Pid> started) {
  if (started) return os::read_process(*started).has_value();
  if (host.systemd) {
    auto active = systemctl("is-active");
    return active && base::trim(active->output.stdout_text) == "active";
  }
  return !find_daemon_processes().empty();
}

// The daemon a start handed over to: the process it started, else the unit's main
// process (none while systemd has none, or without systemd).
std::optional<os::Pid> started_daemon_pid(const BootHost& host, std::optional<os::Pid> started) {
  if (started || !host.systemd) return started;
  auto shown = run_tool({"systemctl", "show", "--property=MainPID", "--value", std::string(kUnitName)});
  os::Pid pid = 0;
  const std::string_view text = shown ? base::trim(shown->output.stdout_text) : std::string_view{};
  if (std::from_chars(text.data(), text.data() + text.size(), pid).ec != std::errc() || pid == 0) return std::nullopt;
  return pid;
}

// After a start: waits up to host.answer_wait for the daemon of `base` to answer on its
// port and prove it is that installation's daemon, and the one started (the process, or
// the unit's main process; without either, a daemon of this base folder). nullopt when it
// does; otherwise why not, with what it logged. Another program on the port is never
// taken for it.
std::optional<std::string> await_daemon(const BootHost& host, const fs::path& base, std::uintmax_t log_offset,
                                        std::optional<os::Pid> started = std::nullopt) {
  auto loaded = config::load_config_in(base);
  // A daemon that already ran keeps the port and key it started with, whatever was saved since.
  const auto daemon = config::daemon_in_use_in(base, loaded ? *loaded : config::default_config());
  const fs::path log = base / "daemon.log";
  const auto deadline = std::chrono::steady_clock::now() + host.answer_wait;
  for (;;) {
    const auto probe = daemon::probe_local_daemon(daemon.port, daemon.api_key, base, std::chrono::seconds(1));
    if (const auto proven = daemon::proven_daemon(probe)) {
      const auto expected = started_daemon_pid(host, started);
      if (!expected || *expected == proven->pid) return std::nullopt;
    }
    const auto* other = std::get_if<daemon::ForeignListener>(&probe);
    const std::string holder = other ? fmt::format("; {}", other->text) : std::string();
    const auto logged = logged_error(log, log_offset);
    if (!started_daemon_runs(host, started)) {
      return logged ? fmt::format("it ended at once: {}{}", *logged, holder)
                    : fmt::format("it ended at once (see {}){}", log.string(), holder);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(host.answer_wait).count();
      if (other) return fmt::format("{} after {} s", other->text, waited);
      return logged ? fmt::format("it does not answer on port {} after {} s; it logged: {}", daemon.port, waited, *logged)
                    : fmt::format("it does not answer on port {} after {} s (see {})", daemon.port, waited, log.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The task runs a program of its own, not this one: a program this process updates or
// mends is not the one the boot task starts. Nullopt when it runs this one (or either is
// unknown).
std::optional<std::string> other_program_problem(const BootHost& host, const RecordedTask& task) {
  if (!task.program || host.executable.empty() || same_file(*task.program, host.executable)) return std::nullopt;
  return fmt::format("the boot task runs {}, not this program ({}): to run this one, {}", task.program->string(),
                     host.executable.string(), kMend);
}

// The daemon's environment for a detached start: the recorded start-up variables and no
// other value of them, whatever the starting shell has set.
std::vector<std::string> detached_environment(const StartEnvironment& environment) {
  std::vector<std::string> remove(kDaemonStartVariables.begin(), kDaemonStartVariables.end());
  return os::merged_environment(environment, remove);
}

std::expected<os::Pid, std::string> start_detached(const BootHost& host, const StartEnvironment& environment) {
  auto started = os::spawn_detached({host.executable.string(), "daemon"}, detached_environment(environment));
  if (!started) return std::unexpected(started.error().message);
  return *started;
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
      // The folder as the file system resolves it, links and ".." followed in that order, as
      // the program in use found it: a ".." taken off by its text after a link names another.
      std::error_code ec;
      const fs::path base = config::base_dir();
      const fs::path resolved = fs::weakly_canonical(base, ec);
      out.emplace_back(std::string(name), (ec ? base.lexically_normal() : resolved).string());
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

namespace {

// Writes the unit and its environment file for `program`; the former ones are put back
// when the unit does not register. `kept` says where a former unit that differed is kept.
std::expected<void, std::string> write_unit(const BootHost& host, const fs::path& program,
                                            const StartEnvironment& environment, std::string& kept) {
  auto unit = boot_unit_text(program, environment_path(host));
  if (!unit) return std::unexpected(unit.error());
  auto env_text = environment_file_text(environment);
  if (!env_text) return std::unexpected(env_text.error());
  std::optional<std::string> former_unit;
  std::optional<std::string> former_environment;
  if (auto text = os::read_regular_file(unit_path(host), 1 << 20)) former_unit = std::move(*text);
  if (auto text = os::read_regular_file(environment_path(host), 1 << 20)) former_environment = std::move(*text);
  // A unit that is not what this install writes was made or edited by someone: it is kept.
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
  return {};
}

// The base folder a start-up environment gives the daemon.
fs::path environment_base(const StartEnvironment& environment) { return recorded_base_dir({std::nullopt, environment}); }

}  // namespace

TextResult install_system_service(const BootHost& host, bool move_base_folder) {
  if (host.executable.empty()) return std::unexpected(fmt::format("Cannot determine executable path: {}", host.executable_error));
  // The task runs the executable as root at every boot: whoever may replace it, or a
  // folder above it, would own the machine.
  if (host.root) {
    if (auto trusted = os::check_trusted_path(host.executable); !trusted) {
      return std::unexpected(fmt::format("Refusing to install the boot task: {}", trusted.error().message));
    }
  }
  // The daemon of another base folder has other settings, key, port and hospital: the
  // boot task is moved to this one only when asked to.
  if (task_recorded(host) && !move_base_folder) {
    const auto task = read_recorded_task(host);
    if (!same_folder(recorded_base_dir(task), base_dir_in_use())) {
      return std::unexpected(fmt::format(
          "Not installed: the boot task runs the daemon with the base folder {}, and this install would move it to {} "
          "(its settings, key and port). Nothing was changed. To install again for {}, run `sudo ZENTRIX_BASE_DIR={} "
          "zelv-zentrix service install`; to move the boot task to {}, add --move-base-folder.",
          recorded_base_dir(task), base_dir_in_use(), recorded_base_dir(task), recorded_base_dir(task),
          base_dir_in_use()));
    }
  }
  // The daemon's API is closed by a key from its first start on, however it is installed.
  auto made_key = config::ensure_stored_daemon_api_key();
  if (!made_key) return std::unexpected(fmt::format("Could not give the daemon an API key: {}", user_message(made_key.error())));
  if (*made_key) logger()->info("Generated a daemon API key");
  delete_legacy_tasks();

  const StartEnvironment environment = daemon_start_environment();
  const fs::path base = environment_base(environment);
  const auto log_offset = log_size(base / "daemon.log");
  if (host.systemd) {
    std::string kept;
    if (auto written = write_unit(host, host.executable, environment, kept); !written) {
      return std::unexpected(written.error());
    }
    (void)systemctl("start");
    // The unit names no user: systemd runs it as root.
    const std::string installed = fmt::format(
        "{} installed — starts at boot as root and auto-restarts on failure, with the base folder {}", kDisplayName,
        base.string());
    if (auto problem = await_daemon(host, base, log_offset)) {
      return std::unexpected(fmt::format("{}, but the daemon is not running: {}.{}", installed, *problem, kept));
    }
    return fmt::format("{}.{}", installed, kept);
  }
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  for (const auto& [name, value] : environment) variables[name] = value;
  const nlohmann::ordered_json task{
      {"command", host.executable.string()}, {"arguments", {"daemon"}}, {"environment", std::move(variables)}};
  // Owner-only: it may hold the credentials passphrase.
  if (auto written = os::write_file_atomic(host.task_file, task.dump(2) + "\n", os::kOwnerOnly); !written) {
    return std::unexpected(fmt::format("Could not write task definition: {}", written.error().message));
  }
  // Without systemd nothing starts the daemon at boot or after a failure: the text says
  // so rather than promise it.
  constexpr std::string_view kNoBootStart = "Without systemd nothing starts it at boot or restarts it on failure";
  // A second daemon would end at once on the instance lock: the one that runs is said.
  if (const auto running = find_daemon_processes(); !running.empty()) {
    if (auto problem = await_daemon(host, base, log_offset)) {
      return std::unexpected(fmt::format("{} installed, but the daemon that runs (PID {}) does not answer: {}.",
                                         kDisplayName, running.front(), *problem));
    }
    return fmt::format("{} installed. The daemon already runs (PID {}) and keeps the settings it started with; "
                       "without systemd nothing starts it at boot or restarts it on failure: after a reboot start it "
                       "with `zelv-zentrix service start`.",
                       kDisplayName, running.front());
  }
  const auto started = start_detached(host, environment);
  if (!started) {
    logger()->warn("Detached start of the daemon failed: {}", started.error());
    return std::unexpected(fmt::format("{} installed, but the daemon did not start ({}). {}: start it with "
                                       "`zelv-zentrix service start`.",
                                       kDisplayName, started.error(), kNoBootStart));
  }
  if (auto problem = await_daemon(host, base, log_offset, *started)) {
    return std::unexpected(fmt::format("{} installed, but the daemon is not running: {}. {}: start it with "
                                       "`zelv-zentrix service start`.",
                                       kDisplayName, *problem, kNoBootStart));
  }
  return fmt::format("{} installed and started. {}: after a reboot start it with `zelv-zentrix service start`.",
                     kDisplayName, kNoBootStart);
}

TextResult stop_system_service(const BootHost& host) {
  if (host.systemd) (void)systemctl("stop");
  // Also a daemon that was started by hand rather than by the task.
  const auto daemons = find_daemon_processes();
  for (auto pid : daemons) {
    if (auto killed = process::kill_process_tree(pid); !killed) {
      logger()->warn("Could not stop daemon PID {}: {}", pid, killed.error().to_string());
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto left = [&] {
    return std::any_of(daemons.begin(), daemons.end(), [](os::Pid pid) { return os::read_process(pid).has_value(); });
  };
  while (left() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (left()) return std::unexpected(fmt::format("{} did not stop: the daemon still runs.", kDisplayName));
  // The boot task's daemon of another base folder is not this installation's to stop:
  // while it answers, nothing says it stopped.
  if (task_recorded(host)) {
    const auto task = read_recorded_task(host);
    if (auto moved = base_folder_problem(task)) {
      const fs::path other = recorded_base_dir(task);
      auto loaded = config::load_config_in(other);
      const auto daemon = config::daemon_in_use_in(other, loaded ? *loaded : config::default_config());
      const auto probe = daemon::probe_local_daemon(daemon.port, daemon.api_key, other, std::chrono::seconds(2));
      if (!std::holds_alternative<daemon::NoDaemon>(probe)) {
        return std::unexpected(fmt::format("The daemon of the base folder {} was not stopped and still answers on port "
                                           "{}. {}.",
                                           other.string(), daemon.port, *moved));
      }
    }
  }
  return fmt::format("{} stopped.", kDisplayName);
}

TextResult start_system_service(const BootHost& host) {
  const bool recorded = task_recorded(host);
  if (!host.systemd && !recorded) {
    return std::unexpected(fmt::format("Task start failed: {} does not exist", host.task_file.string()));
  }
  const auto task = read_recorded_task(host);
  const fs::path base = fs::path(recorded ? recorded_base_dir(task) : base_dir_in_use());
  const auto log_offset = log_size(base / "daemon.log");
  std::optional<os::Pid> started;
  if (host.systemd) {
    auto start = systemctl("start");
    if (!start) return std::unexpected(fmt::format("systemctl start failed: {}", start.error()));
    if (!start->output.success()) return std::unexpected(fmt::format("Service start failed: {}", start->joined()));
  } else {
    if (auto problem = program_problem(host, task)) return std::unexpected(*problem);
    // As at the install: the task of another base folder (or one recorded without it,
    // which runs with root's defaults) is not started for this one.
    if (auto moved = base_folder_problem(task)) return std::unexpected(fmt::format("Not started: {}.", *moved));
    // As at the install: root runs only a program that root alone may replace.
    if (host.root) {
      if (auto trusted = os::check_trusted_path(*task.program); !trusted) {
        return std::unexpected(fmt::format("Refusing to start the boot task: {}", trusted.error().message));
      }
    }
    BootHost recorded_host = host;
    recorded_host.executable = *task.program;
    auto spawned = start_detached(recorded_host, task.environment);
    if (!spawned) return std::unexpected(fmt::format("Detached start failed: {}", spawned.error()));
    started = *spawned;
  }
  if (auto problem = await_daemon(host, base, log_offset, started)) {
    return std::unexpected(fmt::format("{} was started but is not running: {}.", kDisplayName, *problem));
  }
  return fmt::format("{} started.", kDisplayName);
}

std::optional<TextResult> bring_boot_unit_to_current_form(const BootHost& host) {
  if (!host.systemd || !task_recorded(host)) return std::nullopt;
  const auto task = read_recorded_task(host);
  if (!task.former_form) return std::nullopt;
  if (!task.program) return std::unexpected(fmt::format("The boot task names no program: {}", kMend));
  // As at the install: root writes a unit only for a program that root alone may replace.
  if (host.root) {
    if (auto trusted = os::check_trusted_path(*task.program); !trusted) {
      return std::unexpected(fmt::format("The boot task's unit was left in its former form: {}", trusted.error().message));
    }
  }
  // The variables in kDaemonStartVariables order, the base folder it used among them.
  StartEnvironment environment;
  for (const auto name : kDaemonStartVariables) {
    if (name == "ZENTRIX_BASE_DIR") {
      environment.emplace_back(std::string(name), recorded_base_dir(task));
      continue;
    }
    for (const auto& [set, value] : task.environment) {
      if (set == name && !value.empty()) environment.emplace_back(set, value);
    }
  }
  std::string kept;
  if (auto written = write_unit(host, *task.program, environment, kept); !written) {
    return std::unexpected(fmt::format("The boot task's unit could not be brought to the current form: {}",
                                       written.error()));
  }
  return fmt::format("The boot task's unit was brought to the current form, with the base folder {}.{}",
                     recorded_base_dir(task), kept);
}

TextResult uninstall_system_service(const BootHost& host) {
  (void)stop_system_service(host);
  delete_legacy_tasks();
  std::error_code ec;
  if (host.systemd) {
    auto disable = systemctl("disable");
    if (!disable) return std::unexpected(fmt::format("systemctl disable failed: {}", disable.error()));
    for (const auto& path : {unit_path(host), environment_path(host), kept_unit_path(host)}) {
      fs::remove(path, ec);
      if (ec) return std::unexpected(fmt::format("Task deletion failed: {}", ec.message()));
    }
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
  if (!task.environment_missing) status.base_dir = recorded_base_dir(task);
  // A task whose program or environment file is gone starts nothing, at boot or now.
  const auto problem = program_problem(host, task);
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
  } else if (auto other = other_program_problem(host, task)) {
    status.detail += "; " + *other;
  }
  if (auto moved = base_folder_problem(task)) status.detail += "; " + *moved;
  if (task.former_form) {
    status.detail += "; the unit is of a former form (no environment file): the next install, self-update or "
                     "daemon start writes it anew";
  }
  return status;
}

std::optional<std::string> boot_task_problem(const BootHost& host) {
  if (!task_recorded(host)) return std::nullopt;
  return task_problem(host, read_recorded_task(host));
}

std::optional<std::string> boot_task_other_program(const BootHost& host) {
  if (!task_recorded(host)) return std::nullopt;
  return other_program_problem(host, read_recorded_task(host));
}

bool boot_task_exists(const BootHost& host) { return task_recorded(host) && !boot_task_problem(host); }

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
