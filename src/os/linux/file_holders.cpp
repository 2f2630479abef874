#include "os/file_holders.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "os/linux/proc_reader.h"

namespace zentrix::os {

namespace {

bool fd_references(Pid pid, const struct stat& target) {
  bool holds = false;
  proc::for_each_fd_link(pid, [&](std::string_view link, int dfd, const char* name) {
    if (holds || link.empty() || link.front() != '/') return;
    struct stat st{};
    holds = ::fstatat(dfd, name, &st, 0) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
  });
  return holds;
}

bool maps_reference(Pid pid, const struct stat& target) {
  char path[64];
  std::string text;
  if (!proc::read_small(proc::pid_path(path, pid, "maps"), text)) return false;
  const unsigned want_major = major(target.st_dev), want_minor = minor(target.st_dev);
  bool found = false;
  proc::for_each_line(text, [&](std::string_view line) {
    // address perms offset dev inode path
    std::array<std::string_view, 5> f;
    std::uint64_t inode = 0;
    if (found || proc::split_fields(line, f) < f.size() || !proc::parse_number(f[4], inode) ||
        inode != target.st_ino) {
      return;
    }
    auto colon = f[3].find(':');
    unsigned maj = 0, min = 0;
    found = colon != std::string_view::npos && proc::parse_number(f[3].substr(0, colon), maj, 16) &&
            proc::parse_number(f[3].substr(colon + 1), min, 16) && maj == want_major && min == want_minor;
  });
  return found;
}

}  // namespace

std::vector<Pid> file_holder_pids(const std::filesystem::path& path) {
  std::vector<Pid> out;
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) return out;
  proc::for_each_pid([&](Pid pid) {
    if (fd_references(pid, target) || maps_reference(pid, target)) out.push_back(pid);
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zentrix::os
