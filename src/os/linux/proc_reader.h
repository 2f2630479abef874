#pragma once

// The small /proc reader under the process, listening-port and file-holder units: one way
// to read a /proc file, split its fields, parse a number and walk the processes and their
// descriptors. Private to src/os/linux.

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "os/process.h"

namespace zentrix::os::proc {

// Reads a whole /proc file with one open and a read loop; std::ifstream costs several
// times more per file, which shows with hundreds of processes.
[[nodiscard]] bool read_small(const char* path, std::string& out);

template <class T>
[[nodiscard]] bool parse_number(std::string_view text, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size();
}

// Splits `text` at runs of spaces into at most `out.size()` fields; returns how many.
[[nodiscard]] std::size_t split_fields(std::string_view text, std::span<std::string_view> out);

// Calls `fn(line)` for every line of `text`.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

// "/proc/<pid>/<leaf>" in `out`.
template <std::size_t N>
const char* pid_path(char (&out)[N], Pid pid, const char* leaf) {
  std::snprintf(out, N, "/proc/%u/%s", pid, leaf);
  return out;
}

// Calls `fn(pid)` for every numeric entry of /proc.
template <class Fn>
void for_each_pid(Fn&& fn) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    Pid pid = 0;
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && parse_number(std::string_view(e->d_name), pid)) fn(pid);
  }
  ::closedir(dir);
}

// Calls `fn(name)` for the entries of the open directory `dir`, but "." and "..", until it
// returns true; whether one did. Reads the listing straight into `buf`, many entries a call,
// without the allocation opendir makes.
template <class Fn>
bool any_dir_entry(int dir, char* buf, std::size_t size, Fn&& fn) {
  for (;;) {
    const ssize_t n = ::getdents64(dir, buf, size);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (fn(name)) return true;
    }
  }
}

// Calls `fn(link_target, fd_dir, entry_name)` for every descriptor of the process: the
// text readlink gives, and what an fstatat of the target needs.
template <class Fn>
void for_each_fd_link(Pid pid, Fn&& fn) {
  char dir_path[64];
  int dfd = ::open(pid_path(dir_path, pid, "fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return;
  }
  char target[128];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    fn(std::string_view(target, static_cast<std::size_t>(n)), dfd, e->d_name);
  }
  ::closedir(dir);
}

}  // namespace zentrix::os::proc
