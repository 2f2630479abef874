#pragma once

// The machine's load as the telemetry reports it: CPU time counters, memory in use and
// the fill of the disks. On Linux: /proc/stat, /proc/meminfo, and statvfs of each
// block device mounted (a device mounted several times, as bind mounts do, counts once).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrix::os {

// Jiffies since boot over all CPUs; time waiting for I/O counts as idle, since the CPU
// was free to do other work.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
[[nodiscard]] std::optional<CpuTimes> read_cpu_times();
// Busy share between two readings in percent; 0 when no time passed.
[[nodiscard]] double cpu_percent_between(const CpuTimes& first, const CpuTimes& second);

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
[[nodiscard]] std::optional<MemoryInfo> read_memory_info();

struct DiskInfo {
  std::string name;   // the device, e.g. "/dev/sda1"
  std::string mount;  // where it is first mounted
  std::uint64_t total_bytes = 0;
  // What an unprivileged user may still write (blocks kept for root left out).
  std::uint64_t available_bytes = 0;
};
[[nodiscard]] std::vector<DiskInfo> list_disks();

}  // namespace zentrix::os
