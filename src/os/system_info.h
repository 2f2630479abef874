#pragma once

// The machine's load as the telemetry reports it: CPU time counters, memory in use and
// the fill of the disks. On Linux: /proc/stat, /proc/meminfo, and statvfs of the disks
// that /proc/self/mountinfo shows (see disk_mounts_from_mountinfo for which count).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The logical processors the machine has online (not only those this process may use).
[[nodiscard]] unsigned online_cpu_count();

struct DiskInfo {
  std::string name;   // the device, e.g. "/dev/sda1"
  std::string mount;  // where it is first mounted
  std::uint64_t total_bytes = 0;
  // What an unprivileged user may still write (blocks kept for root left out).
  std::uint64_t available_bytes = 0;
  // Every free block, those kept for root included.
  std::uint64_t free_bytes = 0;
};
[[nodiscard]] std::vector<DiskInfo> list_disks();

// The mounts whose fill means something for "is this machine running out of disk", from
// the text of /proc/self/mountinfo: block devices mounted writable, and "/" whatever it
// is (in a container it is an overlay, and it is what the program writes to). Left out:
// read-only mounts, image file systems that always read full (squashfs, erofs, iso9660),
// other overlays (each container's merged view of the same disk) and pseudo file systems.
// A device mounted several times (bind mounts) counts once, at its first mount.
struct DiskMount {
  std::string source;
  std::string mount;
};
[[nodiscard]] std::vector<DiskMount> disk_mounts_from_mountinfo(std::string_view mountinfo);

}  // namespace zentrix::os
