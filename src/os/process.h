#pragma once

// What the operating system knows about processes: a snapshot of every process, the
// TCP ports processes listen on, the processes that hold a file, liveness, and the kill
// of a process with its descendants.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/app_error.h"

namespace zentrix::os {

using Pid = std::uint32_t;

// One process at one moment.
struct ProcessSnapshot {
  Pid pid = 0;
  Pid ppid = 0;
  // The executable's name as the system reports it (at most 15 bytes on Linux).
  std::string name;
  std::uint64_t rss_bytes = 0;
  // User plus system time used so far.
  std::chrono::nanoseconds cpu_time{0};
  // When it started, counted from the machine's boot; with the pid it names one process
  // even after the number is reused.
  std::chrono::nanoseconds start_time{0};
};

// Every live process (zombies left out), in pid order.
[[nodiscard]] std::vector<ProcessSnapshot> snapshot_processes();
[[nodiscard]] std::optional<ProcessSnapshot> read_process(Pid pid);

// The process's arguments, argv[0] first; empty for kernel threads and for processes that
// are gone or not readable.
[[nodiscard]] std::vector<std::string> process_args(Pid pid);

// The process's working directory; none when the process is gone or not readable.
[[nodiscard]] std::optional<std::filesystem::path> process_cwd(Pid pid);

// True while the process exists and has not exited (a zombie counts as ended).
[[nodiscard]] bool pid_alive(Pid pid);

// A PID file: one decimal process id, white space around it allowed. None when the file
// is missing or holds anything else.
[[nodiscard]] std::optional<Pid> read_pid_file(const std::filesystem::path& path);

[[nodiscard]] Pid current_pid();
// The parent, its parent and so on up to the first process.
[[nodiscard]] std::vector<Pid> ancestor_pids();

// TCP ports in the listening state, IPv4 and IPv6, per owning process: ascending, each
// once. With `only` given, just those processes are looked at (much cheaper).
[[nodiscard]] std::map<Pid, std::vector<std::uint16_t>> listening_tcp_ports(std::span<const Pid> only = {});

// The processes that have the file open or mapped, ascending. A missing file has none.
[[nodiscard]] std::vector<Pid> file_holder_pids(const std::filesystem::path& path);

// Sends SIGKILL to the process and all its descendants (stopped first, so none can start
// new children meanwhile), then waits up to `wait` for them to end.
[[nodiscard]] Status kill_process_tree(Pid pid, std::chrono::milliseconds wait = std::chrono::seconds(2));

// Physical memory of the machine.
[[nodiscard]] std::uint64_t total_memory_bytes();

}  // namespace zentrix::os
