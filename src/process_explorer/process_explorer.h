#pragma once

// The process explorer: the processes of the hospital server (JVMs, nginx, the database
// server) with their service, command line, CPU, memory and listening ports; and the
// kill of one of them with its children.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.h"
#include "config/config.h"
#include "os/process.h"

namespace zentrix::process_explorer {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  std::string label;
  std::string cmd;
  float cpu_pct = 0;
  std::uint64_t mem_mb = 0;
  std::vector<std::uint16_t> listening_ports;
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

[[nodiscard]] nlohmann::ordered_json process_info_to_json(const ProcessInfo& info);

// The server's processes, busiest first (CPU, then memory). Takes about 200 ms: CPU use
// is measured over that interval. Never fails; what cannot be read is left out.
[[nodiscard]] std::vector<ProcessInfo> list_processes();

// Kills the process and its descendants. Only a process that list_processes shows may be
// killed, and never one that process::check_killable refuses.
[[nodiscard]] Status kill_process_tree(std::int64_t pid);

// The pieces of the listing, exposed for tests.
namespace detail {

// Whether the listing shows a process of this name.
[[nodiscard]] bool is_server_process(std::string_view name);
// Long command lines keep their first 120 and last 57 bytes around "...".
[[nodiscard]] std::string shorten_command_line(std::string_view cmd);
// The service a process belongs to: its PID file's service, a "zelv-*.jar" on its command
// line, "Database" or "zelv-ostrel" by name, or empty.
[[nodiscard]] std::string process_label(std::string_view name, std::string_view full_cmd,
                                        const std::map<os::Pid, std::string>& pid_file_labels, os::Pid pid);
// CPU percent rounded to one decimal.
[[nodiscard]] float round_cpu(double pct);
void sort_rows(std::vector<ProcessInfo>& rows);
// PID-file labels from the logs directory.
[[nodiscard]] std::map<os::Pid, std::string> pid_file_labels(const config::ZentrixConfig& config);

}  // namespace detail

}  // namespace zentrix::process_explorer
