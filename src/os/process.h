#pragma once

// What the operating system knows about processes: a snapshot of every process, their
// arguments and folders, liveness, and the kill of a process with its descendants. The
// TCP ports they listen on are in os/listening_ports.h, the holders of a file in
// os/file_holders.h. Callers kill through process/kill.h, which keeps the rule of what
// may never be killed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// True when the process runs as this process's user (its effective user): a process of
// another user is never one this program started.
[[nodiscard]] bool runs_as_this_user(Pid pid);

[[nodiscard]] Pid current_pid();
// The parent, its parent and so on up to the first process.
[[nodiscard]] std::vector<Pid> ancestor_pids();

// Sends SIGKILL to the process and all its descendants (stopped first, so none can start
// new children meanwhile), then waits up to `wait` for them to end.
[[nodiscard]] Status kill_process_tree(Pid pid, std::chrono::milliseconds wait = std::chrono::seconds(2));

// Physical memory of the machine.
[[nodiscard]] std::uint64_t total_memory_bytes();

}  // namespace zentrix::os
