#include "os/file_holders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "os/linux/proc_reader.h"
#include "os/scheduling.h"
#include "os/unique_fd.h"

namespace zentrix::os {

namespace {

// A maps line is at most a path (escaped, so up to four bytes a character) and 100 bytes of
// fields; this holds a few lines of any length and most processes' whole maps at once.
constexpr std::size_t kBufferSize = 64 * 1024;
// Pids handed to a thread at a time: few enough to share the work evenly, many enough that
// the threads rarely meet on the counter.
constexpr std::size_t kPidsPerTake = 32;
// Below this many processes one thread finishes before others would have started.
constexpr std::size_t kPidsPerThread = 256;
constexpr unsigned kMaxThreads = 8;

// One thread's scan: the file's identity, /proc held open and a buffer reused for every
// descriptor listing and maps file.
class HolderScan {
 public:
  HolderScan(int proc_dir, const struct stat& target)
      : proc_dir_(proc_dir),
        dev_(target.st_dev),
        ino_(target.st_ino),
        major_(major(target.st_dev)),
        minor_(minor(target.st_dev)),
        buffer_(std::make_unique<char[]>(kBufferSize)) {}

  // An open descriptor is the common case and cheaper to find; only a process without one
  // has its maps read.
  bool holds(Pid pid) { return has_descriptor(pid) || has_mapping(pid); }

 private:
  bool has_descriptor(Pid pid) {
    char leaf[32];
    unique_fd dir(::openat(proc_dir_, pid_leaf(leaf, pid, "fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    // fstatat follows each descriptor's link to the open file itself, so no readlink is needed
    // and a file opened under another name matches too.
    return proc::any_dir_entry(dir.get(), buffer_.get(), kBufferSize, [&](const char* name) {
      struct stat st{};
      return ::fstatat(dir.get(), name, &st, 0) == 0 && st.st_ino == ino_ && st.st_dev == dev_;
    });
  }

  bool has_mapping(Pid pid) {
    char leaf[32];
    unique_fd maps(::openat(proc_dir_, pid_leaf(leaf, pid, "maps"), O_RDONLY | O_CLOEXEC));
    if (!maps) return false;
    char* const buf = buffer_.get();
    std::size_t kept = 0;  // the start of a line the last read cut off
    for (;;) {
      const ssize_t n = ::read(maps.get(), buf + kept, kBufferSize - kept);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kept > 0 && maps_line_matches(std::string_view(buf, kept));
      std::string_view text(buf, kept + static_cast<std::size_t>(n));
      for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
        if (maps_line_matches(text.substr(0, nl))) return true;
        text.remove_prefix(nl + 1);
      }
      // A line as long as the buffer cannot come from the kernel; drop it rather than stall.
      kept = text.size() < kBufferSize ? text.size() : 0;
      std::memmove(buf, text.data(), kept);
    }
  }

  // "address perms offset major:minor inode path", the numbers of the device in hex.
  bool maps_line_matches(std::string_view line) const {
    std::string_view f[5];
    std::uint64_t inode = 0;
    if (proc::split_fields(line, f) < 5 || !proc::parse_number(f[4], inode) || inode != ino_) return false;
    const auto colon = f[3].find(':');
    unsigned maj = 0, min = 0;
    return colon != std::string_view::npos && proc::parse_number(f[3].substr(0, colon), maj, 16) &&
           proc::parse_number(f[3].substr(colon + 1), min, 16) && maj == major_ && min == minor_;
  }

  template <std::size_t N>
  static const char* pid_leaf(char (&out)[N], Pid pid, const char* leaf) {
    std::snprintf(out, N, "%u/%s", pid, leaf);
    return out;
  }

  int proc_dir_;
  dev_t dev_;
  ino_t ino_;
  unsigned major_, minor_;
  std::unique_ptr<char[]> buffer_;
};

unsigned scan_threads(std::size_t pids) {
  const auto wanted = std::max<std::size_t>(1, pids / kPidsPerThread);
  return static_cast<unsigned>(std::min<std::size_t>({wanted, usable_cpu_count(), kMaxThreads}));
}

}  // namespace

std::vector<Pid> file_holder_pids(const std::filesystem::path& path) {
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) return {};
  unique_fd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir) return {};
  std::vector<Pid> pids;
  proc::for_each_pid([&](Pid pid) { pids.push_back(pid); });

  // The work is nearly all in the kernel, building each process's listings, and spreads over
  // the CPUs; every thread takes the next few pids and marks the holders among them.
  std::vector<char> held(pids.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    HolderScan scan(proc_dir.get(), target);
    for (std::size_t begin; (begin = next.fetch_add(kPidsPerTake, std::memory_order_relaxed)) < pids.size();) {
      const auto end = std::min(begin + kPidsPerTake, pids.size());
      for (auto i = begin; i < end; ++i) held[i] = scan.holds(pids[i]) ? 1 : 0;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < scan_threads(pids.size()); ++i) {
      // Without another thread the ones there are take its share.
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }

  std::vector<Pid> out;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (held[i] != 0) out.push_back(pids[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zentrix::os
