/*
 * Lists, inspects and kills processes through /proc. One parser of the stat file feeds the
 * snapshot, the single lookup, the liveness test, the ancestor walk and the tree kill, so all of
 * them treat zombies as already gone. A pid alone does not identify a process, since the kernel
 * reuses it; the tree kill therefore pairs it with the start time before it sends SIGKILL and
 * while it waits. Every reading can be out of date at once, so a process that vanishes midway is
 * skipped rather than reported.
 */
#include "os/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/error_text.h"
#include "os/linux/proc_reader.h"

namespace zentrix::os {

namespace {

using proc::parse_number;

// The fallbacks apply if sysconf cannot tell the value.
const long kTicksPerSecond = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
const long kPageSize = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;

std::chrono::nanoseconds ticks(std::uint64_t n) {
  // Dividing first keeps the product small: at 100 ticks per second one tick is 10,000,000 ns, so
  // 250 ticks give 2.5 s.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(n * (1'000'000'000ULL / kTicksPerSecond)));
}

// /proc/<pid>/stat: "pid (comm) state ppid ..." where comm may hold spaces and ")".
std::optional<ProcessSnapshot> parse_stat(Pid pid, std::string_view stat) {
  auto open = stat.find('(');
  // Searching from the end finds the parenthesis that closes the name even if the name contains
  // one: "42 (a) b) S 1" gives "a) b".
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessSnapshot p;
  p.pid = pid;
  p.name = std::string(stat.substr(open + 1, close - open - 1));
  // Fields after the name, numbered from 3 (state) as in proc(5).
  std::string_view rest = stat.substr(close + 1);
  // Exactly long enough to reach rss; later fields are not split. An index here is the proc(5)
  // number minus 3.
  std::array<std::string_view, 22> fields;
  const std::size_t count = proc::split_fields(rest, fields);
  // fields[0] = state (3), [1] = ppid (4), [11] = utime (14), [12] = stime (15),
  // [19] = starttime (22), [21] = rss (24).
  if (count < 22 || fields[0].empty()) return std::nullopt;
  char state = fields[0][0];
  // A zombie or dead process no longer runs, though its entry remains until the parent collects
  // it. Without this the wait after a kill could last until the timeout.
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  std::uint64_t utime = 0, stime = 0, start = 0;
  std::int64_t rss = 0;
  if (!parse_number(fields[1], p.ppid) || !parse_number(fields[11], utime) || !parse_number(fields[12], stime) ||
      !parse_number(fields[19], start) || !parse_number(fields[21], rss)) {
    return std::nullopt;
  }
  p.cpu_time = ticks(utime + stime);
  p.start_time = ticks(start);
  // The kernel counts resident memory in pages; a negative count is reported as 0.
  p.rss_bytes = rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(kPageSize) : 0;
  return p;
}

std::optional<ProcessSnapshot> read_stat(Pid pid, std::string& buffer) {
  char path[64];
  if (!proc::read_small(proc::pid_path(path, pid, "stat"), buffer)) return std::nullopt;
  return parse_stat(pid, buffer);
}

}  // namespace

std::vector<ProcessSnapshot> snapshot_processes() {
  std::vector<ProcessSnapshot> out;
  // One buffer serves all reads, so its memory is reused from process to process.
  std::string buffer;
  proc::for_each_pid([&](Pid pid) {
    // A process that ended after /proc listed it, or is a zombie, is left out.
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

// The list is empty for a process that is gone and for one with no command line, such as a kernel
// thread.
std::vector<std::string> process_args(Pid pid) {
  char path[64];
  std::string text;
  std::vector<std::string> args;
  if (!proc::read_small(proc::pid_path(path, pid, "cmdline"), text) || text.empty()) return args;
  // The kernel ends each argument with a zero byte, so the last one is removed to avoid an extra
  // empty argument. Empty arguments in between are kept: "a", zero, zero, "b", zero gives "a", ""
  // and "b".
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
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc::pid_path(path, pid, "cwd"), ec);
  // This happens when the process has ended and also when this user may not read the link.
  if (ec) return std::nullopt;
  return target;
}

bool pid_alive(Pid pid) { return read_process(pid).has_value(); }

bool runs_as_this_user(Pid pid) {
  // /proc/<pid> belongs to the process's effective user.
  char path[64];
  struct stat st {};
  return pid != 0 && ::stat(proc::pid_path(path, pid, ""), &st) == 0 && st.st_uid == ::geteuid();
}

Pid current_pid() { return static_cast<Pid>(::getpid()); }

std::vector<Pid> ancestor_pids() {
  std::vector<Pid> out;
  Pid pid = static_cast<Pid>(::getppid());
  std::set<Pid> seen;
  // The chain ends at parent 0. The set guards against a loop, which could arise because the
  // parents are read one after another while pids may be reused.
  while (pid != 0 && seen.insert(pid).second) {
    // Added before it is read, so an ancestor whose stat cannot be read is still in the list, as
    // its last entry.
    out.push_back(pid);
    auto p = read_process(pid);
    if (!p) break;
    pid = p->ppid;
  }
  return out;
}

// Returns success only once every process it stopped is gone or a zombie. A root that does not
// exist, or is already a zombie, gives not_found.
Status kill_process_tree(Pid root, std::chrono::milliseconds wait) {
  auto first = read_process(root);
  if (!first) return fail(AppError::not_found(fmt::format("process {}", root)));

  // Stop the tree level by level until no new descendant appears, so that nothing forks
  // between our look and our kill; then kill every stopped process.
  std::vector<ProcessSnapshot> stopped;
  std::unordered_set<Pid> seen;
  auto stop = [&](const ProcessSnapshot& p) {
    if (!seen.insert(p.pid).second) return true;
    // ESRCH means that the process has just ended. It is still recorded, and the start time check
    // before the kill passes over it.
    if (::kill(static_cast<pid_t>(p.pid), SIGSTOP) != 0 && errno != ESRCH) return false;
    stopped.push_back(p);
    return true;
  };
  if (!stop(*first)) return fail(AppError::internal(fmt::format("kill {} failed: {}", root, errno_text(errno))));
  // A child forked just before its parent was stopped appears in the next snapshot. The loop ends
  // with the first round that finds nobody new, and 50 rounds bound it against a tree that keeps
  // growing.
  for (int round = 0; round < 50; ++round) {
    auto all = snapshot_processes();
    std::unordered_map<Pid, std::vector<const ProcessSnapshot*>> children;
    // The map points into `all`, which must therefore stay unchanged while the tree is walked.
    for (const auto& p : all) children[p.ppid].push_back(&p);
    std::size_t before = stopped.size();
    std::vector<Pid> queue{root};
    while (!queue.empty()) {
      Pid pid = queue.back();
      queue.pop_back();
      for (const auto* child : children[pid]) {
        stop(*child);
        // Queued even if it was stopped in an earlier round, because a new child may hang below
        // it.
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
    // SIGKILL also ends a stopped process, so no SIGCONT is needed first. The loop goes on after a
    // failure and keeps the first error for the message.
    if (::kill(static_cast<pid_t>(p.pid), SIGKILL) != 0 && errno != ESRCH && first_error == 0) first_error = errno;
  }
  if (first_error != 0) {
    // A failed kill must not leave survivors frozen, so the collected processes are resumed.
    for (const auto& p : stopped) ::kill(static_cast<pid_t>(p.pid), SIGCONT);
    return fail(AppError::internal(fmt::format("kill {} failed: {}", root, errno_text(first_error))));
  }

  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool any = std::any_of(stopped.begin(), stopped.end(), [](const auto& p) {
      auto now = read_process(p.pid);
      // The same pid with another start time is a different process, so the original counts as
      // ended.
      return now && now->start_time == p.start_time;
    });
    if (!any) return {};
    // Checked after the look at the processes, so a wait of zero still succeeds if they are
    // already gone.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(AppError::internal(fmt::format("process {} did not end after SIGKILL", root)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns 0 if the system does not report its number of pages.
std::uint64_t total_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  return pages > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(kPageSize) : 0;
}

}  // namespace zentrix::os
