#include "os/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/file.h"

namespace zentrix::os {

namespace {

// Small /proc files are read with one open and a read loop; std::ifstream costs several
// times more per file, which shows with hundreds of processes.
bool read_small(const char* path, std::string& out) {
  out.clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    return n == 0;
  }
}

template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size();
}

std::optional<Pid> pid_from_name(const char* name) {
  Pid pid = 0;
  if (name[0] < '1' || name[0] > '9' || !parse_number(std::string_view(name), pid)) return std::nullopt;
  return pid;
}

// Calls `fn(pid)` for every numeric entry of /proc.
template <class Fn>
void for_each_pid(Fn&& fn) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    if (auto pid = pid_from_name(e->d_name)) fn(*pid);
  }
  ::closedir(dir);
}

const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
const long kPageSize = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;

std::chrono::nanoseconds ticks(std::uint64_t n) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(n * (1'000'000'000ULL / kTicksPerSecond)));
}

// Splits `text` at runs of spaces into at most `out.size()` fields; returns how many.
std::size_t split_fields(std::string_view text, std::span<std::string_view> out) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < out.size() && pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    auto end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out[count++] = text.substr(pos, end - pos);
    pos = end;
  }
  return count;
}

// /proc/<pid>/stat: "pid (comm) state ppid ..." where comm may hold spaces and ")".
std::optional<ProcessSnapshot> parse_stat(Pid pid, std::string_view stat, char* state_out = nullptr) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessSnapshot p;
  p.pid = pid;
  p.name = std::string(stat.substr(open + 1, close - open - 1));
  // Fields after the name, numbered from 3 (state) as in proc(5).
  std::string_view rest = stat.substr(close + 1);
  std::array<std::string_view, 22> fields;
  const std::size_t count = split_fields(rest, fields);
  // fields[0] = state (3), [1] = ppid (4), [11] = utime (14), [12] = stime (15),
  // [19] = starttime (22), [21] = rss (24).
  if (count < 22 || fields[0].empty()) return std::nullopt;
  char state = fields[0][0];
  if (state_out != nullptr) *state_out = state;
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  std::uint64_t utime = 0, stime = 0, start = 0;
  std::int64_t rss = 0;
  if (!parse_number(fields[1], p.ppid) || !parse_number(fields[11], utime) || !parse_number(fields[12], stime) ||
      !parse_number(fields[19], start) || !parse_number(fields[21], rss)) {
    return std::nullopt;
  }
  p.cpu_time = ticks(utime + stime);
  p.start_time = ticks(start);
  p.rss_bytes = rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(kPageSize) : 0;
  return p;
}

std::optional<ProcessSnapshot> read_stat(Pid pid, std::string& buffer) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  if (!read_small(path, buffer)) return std::nullopt;
  return parse_stat(pid, buffer);
}

// Socket inodes of TCP listeners from one /proc/net table, with their ports.
void read_listen_table(const char* path, std::unordered_map<std::uint64_t, std::uint16_t>& out) {
  std::string text;
  if (!read_small(path, text)) return;
  std::string_view rest(text);
  bool header = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::array<std::string_view, 10> f;
    const std::size_t n = split_fields(line, f);
    if (n < 10 || f[3] != "0A") continue;  // 0A: TCP_LISTEN
    auto colon = f[1].rfind(':');
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
    if (colon == std::string_view::npos || !parse_number(f[1].substr(colon + 1), port, 16) ||
        !parse_number(f[9], inode) || inode == 0) {
      continue;
    }
    out.emplace(inode, port);
  }
}

// Calls `fn(link_target)` for every descriptor of the process (the text readlink gives).
template <class Fn>
void for_each_fd_link(Pid pid, Fn&& fn) {
  char dir_path[64];
  std::snprintf(dir_path, sizeof dir_path, "/proc/%u/fd", pid);
  int dfd = ::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

bool maps_reference(Pid pid, dev_t dev, ino_t ino) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/maps", pid);
  std::string text;
  if (!read_small(path, text)) return false;
  std::string_view rest(text);
  const unsigned want_major = major(dev), want_minor = minor(dev);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // address perms offset dev inode path
    std::string_view f[5];
    int n = 0;
    std::size_t pos = 0;
    while (n < 5 && pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      auto end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      if (end > pos) f[n++] = line.substr(pos, end - pos);
      pos = end;
    }
    if (n < 5) continue;
    std::uint64_t inode = 0;
    if (!parse_number(f[4], inode) || inode != ino) continue;
    auto colon = f[3].find(':');
    unsigned maj = 0, min = 0;
    if (colon == std::string_view::npos || !parse_number(f[3].substr(0, colon), maj, 16) ||
        !parse_number(f[3].substr(colon + 1), min, 16)) {
      continue;
    }
    if (maj == want_major && min == want_minor) return true;
  }
  return false;
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::vector<ProcessSnapshot> snapshot_processes() {
  std::vector<ProcessSnapshot> out;
  std::string buffer;
  for_each_pid([&](Pid pid) {
    if (auto p = read_stat(pid, buffer)) out.push_back(std::move(*p));
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

std::optional<ProcessSnapshot> read_process(Pid pid) {
  if (pid == 0) return std::nullopt;
  std::string buffer;
  return read_stat(pid, buffer);
}

std::vector<std::string> process_args(Pid pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
  std::string text;
  std::vector<std::string> args;
  if (!read_small(path, text) || text.empty()) return args;
  if (text.back() == '\0') text.pop_back();
  std::size_t pos = 0;
  for (;;) {
    auto end = text.find('\0', pos);
    args.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return args;
}

std::optional<std::filesystem::path> process_cwd(Pid pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/cwd", pid);
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target;
}

bool pid_alive(Pid pid) { return read_process(pid).has_value(); }

std::optional<Pid> read_pid_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  const auto first = digits.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  digits = digits.substr(first, digits.find_last_not_of(" \t\r\n") - first + 1);
  Pid pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

Pid current_pid() { return static_cast<Pid>(::getpid()); }

std::vector<Pid> ancestor_pids() {
  std::vector<Pid> out;
  Pid pid = static_cast<Pid>(::getppid());
  std::set<Pid> seen;
  while (pid != 0 && seen.insert(pid).second) {
    out.push_back(pid);
    auto p = read_process(pid);
    if (!p) break;
    pid = p->ppid;
  }
  return out;
}

std::map<Pid, std::vector<std::uint16_t>> listening_tcp_ports(std::span<const Pid> only) {
  std::unordered_map<std::uint64_t, std::uint16_t> listeners;
  read_listen_table("/proc/net/tcp", listeners);
  read_listen_table("/proc/net/tcp6", listeners);
  std::map<Pid, std::vector<std::uint16_t>> out;
  if (listeners.empty()) return out;

  auto scan = [&](Pid pid) {
    for_each_fd_link(pid, [&](std::string_view link, int, const char*) {
      // "socket:[12345]"
      if (!link.starts_with("socket:[") || !link.ends_with(']')) return;
      std::uint64_t inode = 0;
      if (!parse_number(link.substr(8, link.size() - 9), inode)) return;
      if (auto it = listeners.find(inode); it != listeners.end()) out[pid].push_back(it->second);
    });
  };
  if (only.empty()) {
    for_each_pid(scan);
  } else {
    for (Pid pid : only) scan(pid);
  }
  for (auto& [pid, ports] : out) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  return out;
}

std::vector<Pid> file_holder_pids(const std::filesystem::path& path) {
  std::vector<Pid> out;
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) return out;
  for_each_pid([&](Pid pid) {
    bool holds = false;
    for_each_fd_link(pid, [&](std::string_view link, int dfd, const char* name) {
      if (holds || link.empty() || link.front() != '/') return;
      struct stat st{};
      if (::fstatat(dfd, name, &st, 0) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
        holds = true;
      }
    });
    if (!holds) holds = maps_reference(pid, target.st_dev, target.st_ino);
    if (holds) out.push_back(pid);
  });
  std::sort(out.begin(), out.end());
  return out;
}

Status kill_process_tree(Pid root, std::chrono::milliseconds wait) {
  auto first = read_process(root);
  if (!first) return fail(AppError::not_found(fmt::format("process {}", root)));

  // Stop the tree level by level until no new descendant appears, so that nothing forks
  // between our look and our kill; then kill every stopped process.
  std::vector<ProcessSnapshot> stopped;
  std::unordered_set<Pid> seen;
  auto stop = [&](const ProcessSnapshot& p) {
    if (!seen.insert(p.pid).second) return true;
    if (::kill(static_cast<pid_t>(p.pid), SIGSTOP) != 0 && errno != ESRCH) return false;
    stopped.push_back(p);
    return true;
  };
  if (!stop(*first)) return fail(AppError::internal(fmt::format("kill {} failed: {}", root, errno_text(errno))));
  for (int round = 0; round < 50; ++round) {
    auto all = snapshot_processes();
    std::unordered_map<Pid, std::vector<const ProcessSnapshot*>> children;
    for (const auto& p : all) children[p.ppid].push_back(&p);
    std::size_t before = stopped.size();
    std::vector<Pid> queue{root};
    while (!queue.empty()) {
      Pid pid = queue.back();
      queue.pop_back();
      for (const auto* child : children[pid]) {
        stop(*child);
        queue.push_back(child->pid);
      }
    }
    if (stopped.size() == before) break;
  }

  int first_error = 0;
  for (const auto& p : stopped) {
    // A pid that now names another process (reused after the original ended) is left alone.
    auto now = read_process(p.pid);
    if (!now || now->start_time != p.start_time) continue;
    if (::kill(static_cast<pid_t>(p.pid), SIGKILL) != 0 && errno != ESRCH && first_error == 0) first_error = errno;
  }
  if (first_error != 0) {
    for (const auto& p : stopped) ::kill(static_cast<pid_t>(p.pid), SIGCONT);
    return fail(AppError::internal(fmt::format("kill {} failed: {}", root, errno_text(first_error))));
  }

  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool any = std::any_of(stopped.begin(), stopped.end(), [](const auto& p) {
      auto now = read_process(p.pid);
      return now && now->start_time == p.start_time;
    });
    if (!any) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(AppError::internal(fmt::format("process {} did not end after SIGKILL", root)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::uint64_t total_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(kPageSize) : 0;
}

}  // namespace zentrix::os
