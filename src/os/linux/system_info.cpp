/*
 * Reads CPU, memory and disk figures from /proc, sysconf and statvfs. CPU load takes two steps:
 * the caller reads the counters twice, some time apart, and passes both readings, older first, to
 * cpu_percent_between. For disks, a text-only step picks mounts out of mountinfo, and list_disks
 * then asks statvfs for their sizes. Nothing is kept between calls.
 */
#include "os/system_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <set>

#include "os/linux/proc_reader.h"

namespace zentrix::os {

namespace {

// /proc/self/mountinfo writes blanks, tabs, line feeds and backslashes of paths as octal escapes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bounds check keeps all three digits inside the field; a shorter or non-octal sequence is
    // copied as it stands. For \040 the value runs 0, 4, 32, which is a blank.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        const char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::optional<CpuTimes> read_cpu_times() {
  std::string text;
  if (!proc::read_small("/proc/stat", text) || !text.starts_with("cpu ")) return std::nullopt;
  std::array<std::string_view, 11> fields{};
  const std::size_t n = proc::split_fields(std::string_view(text).substr(0, text.find('\n')), fields);
  // The "cpu" label counts as a field, so five means the counters up to idle are present; later
  // ones that are missing stay 0.
  if (n < 5) return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is already in user).
  std::array<std::uint64_t, 8> v{};
  for (std::size_t i = 0; i < v.size() && i + 1 < n; ++i) {
    if (!proc::parse_number(fields[i + 1], v[i])) return std::nullopt;
  }
  CpuTimes times;
  for (auto x : v) times.total += x;
  times.busy = times.total - v[3] - v[4];
  return times;
}

double cpu_percent_between(const CpuTimes& first, const CpuTimes& second) {
  // The subtractions below are unsigned and would wrap if a counter went backwards; equal totals
  // would divide by zero. Total 1000 to 1200 with busy 300 to 350 gives 50 * 100 / 200 = 25.
  if (second.total <= first.total || second.busy < first.busy) return 0.0;
  return static_cast<double>(second.busy - first.busy) * 100.0 / static_cast<double>(second.total - first.total);
}

std::optional<MemoryInfo> read_memory_info() {
  std::string text;
  if (!proc::read_small("/proc/meminfo", text)) return std::nullopt;
  MemoryInfo info;
  bool total = false;
  bool available = false;
  proc::for_each_line(text, [&](std::string_view line) {
    std::array<std::string_view, 3> f{};
    if (proc::split_fields(line, f) < 2) return;
    std::uint64_t kib = 0;
    if (!proc::parse_number(f[1], kib)) return;
    if (f[0] == "MemTotal:") info.total_bytes = kib * 1024, total = true;
    if (f[0] == "MemAvailable:") info.available_bytes = kib * 1024, available = true;
  });
  if (!total || !available) return std::nullopt;
  return info;
}

unsigned online_cpu_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::vector<DiskMount> disk_mounts_from_mountinfo(std::string_view mountinfo) {
  std::vector<DiskMount> mounts;
  std::set<std::string_view> seen;
  proc::for_each_line(mountinfo, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::array<std::string_view, 6> f{};
    if (proc::split_fields(line, f) < 6) return;
    // The number of optional fields varies, so the separator is searched for, not counted to.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return;
    std::array<std::string_view, 2> tail{};
    if (proc::split_fields(line.substr(dash + 3), tail) < 2) return;
    const std::string_view device_id = f[2];
    const std::string mount = unescape_mount_field(f[4]);
    const std::string_view fstype = tail[0];
    const std::string_view options = f[5];
    const bool read_only = options == "ro" || options.starts_with("ro,");
    const bool image_fs = fstype == "squashfs" || fstype == "erofs" || fstype == "iso9660";
    const bool block_device = tail[1].starts_with("/dev/");
    // The root mount stays even when its source is no /dev/ path, as with an overlay root in a
    // container.
    if (read_only || image_fs || !(block_device || mount == "/")) return;
    // Checked after the filter, so a skipped mount does not use up its device id; of several kept
    // mounts of one device, the first listed wins.
    if (!seen.insert(device_id).second) return;
    mounts.push_back({unescape_mount_field(tail[1]), mount});
  });
  return mounts;
}

std::vector<DiskInfo> list_disks() {
  std::vector<DiskInfo> disks;
  std::string text;
  if (!proc::read_small("/proc/self/mountinfo", text)) return disks;
  for (auto& m : disk_mounts_from_mountinfo(text)) {
    struct statvfs vfs {};
    if (::statvfs(m.mount.c_str(), &vfs) != 0) continue;
    // f_bavail leaves out the blocks reserved for root, while f_bfree counts them.
    disks.push_back({std::move(m.source), std::move(m.mount), static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                     static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                     static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize});
  }
  return disks;
}

}  // namespace zentrix::os
