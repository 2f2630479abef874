#include "process_explorer/process_explorer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "base/text.h"
#include "os/listening_ports.h"
#include "process/kill.h"
#include "process/pid_file.h"

namespace zentrix::process_explorer {

namespace {

constexpr auto kCpuInterval = std::chrono::milliseconds(200);

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Beyond the rule for every kill, the explorer kills only what it lists.
Status check_listed(std::int64_t pid) {
  const auto rows = list_processes();
  if (std::none_of(rows.begin(), rows.end(), [&](const ProcessInfo& r) { return r.pid == pid; })) {
    return fail(
        AppError::validation(fmt::format("Refusing to kill PID {}: it is not one of the server's processes", pid)));
  }
  return {};
}

}  // namespace

namespace detail {

bool is_server_process(std::string_view name) {
  std::string n = base::lower(name);
  // MariaDB is the MySQL-protocol server on Linux hosts; its daemon is "mariadbd".
  for (std::string_view word : {"java", "nginx", "mysqld", "mysql", "mariadbd"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string shorten_command_line(std::string_view cmd) {
  if (cmd.size() < 181) return std::string(cmd);
  std::size_t head = 120;
  while (head > 0 && utf8_continuation(cmd[head])) --head;
  std::size_t tail = cmd.size() - 57;
  while (tail < cmd.size() && utf8_continuation(cmd[tail])) ++tail;
  return fmt::format("{}...{}", cmd.substr(0, head), cmd.substr(tail));
}

std::string process_label(std::string_view name, std::string_view full_cmd,
                          const std::map<os::Pid, std::string>& pid_file_labels, os::Pid pid) {
  if (auto it = pid_file_labels.find(pid); it != pid_file_labels.end() && !it->second.empty()) return it->second;
  std::size_t pos = 0;
  while (pos < full_cmd.size()) {
    while (pos < full_cmd.size() && std::isspace(static_cast<unsigned char>(full_cmd[pos]))) ++pos;
    std::size_t end = pos;
    while (end < full_cmd.size() && !std::isspace(static_cast<unsigned char>(full_cmd[end]))) ++end;
    std::string_view word = full_cmd.substr(pos, end - pos);
    auto slash = word.find_last_of("/\\");
    std::string_view file = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (file.starts_with("zelv-") && file.ends_with(".jar")) return std::string(file.substr(0, file.size() - 4));
    pos = end;
  }
  std::string n = base::lower(name);
  if (n.find("mysql") != std::string::npos || n.find("mariadbd") != std::string::npos) return "Database";
  if (n.find("nginx") != std::string::npos) return "zelv-ostrel";
  return {};
}

float round_cpu(double pct) { return static_cast<float>(std::round(pct * 10.0) / 10.0); }

void sort_rows(std::vector<ProcessInfo>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    if (a.cpu_pct > b.cpu_pct) return true;
    if (a.cpu_pct < b.cpu_pct) return false;
    return a.mem_mb > b.mem_mb;  // equal CPU, or a NaN that compares neither way
  });
}

std::map<os::Pid, std::string> pid_file_labels(const config::ZentrixConfig& config) {
  return process::pid_file_services(config);
}

}  // namespace detail

namespace {

// The shortest decimal that reads back as the same float (12.3, not the double
// 12.300000190734863 the float widens to); not a number is null.
nlohmann::ordered_json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

}  // namespace

nlohmann::ordered_json process_info_to_json(const ProcessInfo& info) {
  return {{"pid", info.pid},         {"name", info.name},     {"label", info.label},
          {"cmd", info.cmd},         {"cpu_pct", float_json(info.cpu_pct)}, {"mem_mb", info.mem_mb},
          {"listening_ports", info.listening_ports}};
}

std::vector<ProcessInfo> list_processes() {
  // Without a readable configuration no PID file can be found; the rest still lists.
  auto config = config::load_config();
  auto labels = config ? detail::pid_file_labels(*config) : std::map<os::Pid, std::string>{};

  std::unordered_map<os::Pid, std::chrono::nanoseconds> before;
  for (const auto& p : os::snapshot_processes()) {
    if (detail::is_server_process(p.name)) before.emplace(p.pid, p.cpu_time);
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kCpuInterval);
  auto after = os::snapshot_processes();
  const double elapsed_ns =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                              .count());

  std::vector<ProcessInfo> rows;
  std::vector<os::Pid> pids;
  for (const auto& p : after) {
    if (!detail::is_server_process(p.name)) continue;
    std::string full_cmd = join_args(os::process_args(p.pid));
    ProcessInfo row;
    row.pid = p.pid;
    row.name = p.name;
    row.label = detail::process_label(p.name, full_cmd, labels, p.pid);
    row.cmd = detail::shorten_command_line(full_cmd);
    if (auto it = before.find(p.pid); it != before.end() && p.cpu_time >= it->second && elapsed_ns > 0) {
      row.cpu_pct = detail::round_cpu(static_cast<double>((p.cpu_time - it->second).count()) / elapsed_ns * 100.0);
    }
    row.mem_mb = p.rss_bytes / 1048576;
    rows.push_back(std::move(row));
    pids.push_back(p.pid);
  }
  // An empty list would mean "every process" to the port lookup.
  auto ports = pids.empty() ? std::map<os::Pid, std::vector<std::uint16_t>>{} : os::listening_tcp_ports(pids);
  for (auto& row : rows) {
    if (auto it = ports.find(row.pid); it != ports.end()) row.listening_ports = it->second;
  }
  detail::sort_rows(rows);
  return rows;
}

Status kill_process_tree(std::int64_t pid) {
  if (auto allowed = process::check_killable(pid); !allowed) return allowed;
  if (auto listed = check_listed(pid); !listed) return listed;
  auto killed = process::kill_process_tree(pid);
  if (!killed) {
    return fail(AppError::internal(fmt::format("kill of process tree {} failed: {}", pid, killed.error().message)));
  }
  return {};
}

}  // namespace zentrix::process_explorer
