/*
 * Finds which processes listen on TCP ports, and whether the listeners of one port belong to
 * accepted users, by joining two views of /proc. The kernel's socket tables give port, uid and
 * inode of a listener, and the descriptor links of a process name the inodes it holds, so the
 * inode is the key between them. The port list reads the tables and then scans processes. The
 * ownership check judges by uid first and looks for a process only to describe a listener it did
 * not accept.
 */
#include "os/listening_ports.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/linux/proc_reader.h"

namespace zentrix::os {

namespace {

struct Listener {
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The TCP listeners of one /proc/net table.
template <class F>
void for_each_listener(const char* path, F&& each) {
  std::string text;
  if (!proc::read_small(path, text)) return;
  bool header = true;
  proc::for_each_line(text, [&](std::string_view line) {
    // The first line of the table holds column titles, so it is dropped before parsing.
    if (std::exchange(header, false)) return;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::array<std::string_view, 10> f;
    if (proc::split_fields(line, f) < f.size() || f[3] != "0A") return;  // 0A: TCP_LISTEN
    auto colon = f[1].rfind(':');
    Listener listener;
    // The port is hexadecimal while uid and inode are decimal: a local field ending in ":1F90"
    // gives port 8080. A row with inode 0 is dropped because the inode is what ties it to a
    // process.
    if (colon == std::string_view::npos || !proc::parse_number(f[1].substr(colon + 1), listener.port, 16) ||
        !proc::parse_number(f[7], listener.uid) || !proc::parse_number(f[9], listener.inode) || listener.inode == 0) {
      return;
    }
    each(listener);
  });
}

// Socket inodes of TCP listeners from one /proc/net table, with their ports.
void read_listen_table(const char* path, std::unordered_map<std::uint64_t, std::uint16_t>& out) {
  for_each_listener(path, [&](const Listener& l) { out.emplace(l.inode, l.port); });
}

}  // namespace

// An empty `only` means every process, not none. A process whose descriptors cannot be read is
// absent from the result, just like one without listeners.
std::map<Pid, std::vector<std::uint16_t>> listening_tcp_ports(std::span<const Pid> only) {
  std::unordered_map<std::uint64_t, std::uint16_t> listeners;
  read_listen_table("/proc/net/tcp", listeners);
  read_listen_table("/proc/net/tcp6", listeners);
  std::map<Pid, std::vector<std::uint16_t>> out;
  // Without listeners no link could match, so the costly walk over all descriptors is skipped.
  if (listeners.empty()) return out;

  auto scan = [&](Pid pid) {
    proc::for_each_fd_link(pid, [&](std::string_view link, int, const char*) {
      // "socket:[12345]"
      if (!link.starts_with("socket:[") || !link.ends_with(']')) return;
      std::uint64_t inode = 0;
      // Eight characters of prefix and one closing bracket are cut: "socket:[12345]" has 14
      // characters, so substr(8, 5) leaves "12345".
      if (!proc::parse_number(link.substr(8, link.size() - 9), inode)) return;
      if (auto it = listeners.find(inode); it != listeners.end()) out[pid].push_back(it->second);
    });
  };
  if (only.empty()) {
    proc::for_each_pid(scan);
  } else {
    for (Pid pid : only) scan(pid);
  }
  // A port turns up twice when a process listens on it over both IPv4 and IPv6, or holds one
  // socket through two descriptors.
  for (auto& [pid, ports] : out) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  return out;
}

namespace {

std::optional<std::uint32_t> account_uid(std::string_view name) {
  const std::string text(name);
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buf{};
  // An unknown name is not an error to getpwnam_r: it returns 0 and leaves `found` null, so both
  // must be checked.
  if (::getpwnam_r(text.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(found->pw_uid);
}

std::string user_name(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return fmt::format("uid {}", uid);
  }
  return fmt::format("user {}", found->pw_name);
}

// Accepts root, the effective user of this process, the owner of the given folder, and the listed
// accounts. The cheap comparisons come first, and the account lookups run only when those did not
// match.
bool owner_trusted(std::uint32_t uid, const TrustedOwners& owners) {
  if (uid == 0 || uid == ::geteuid()) return true;
  struct stat st {};
  if (!owners.folder.empty() && ::stat(owners.folder.c_str(), &st) == 0 && st.st_uid == uid) return true;
  for (std::string_view account : owners.accounts) {
    // An account that does not exist yields nullopt, which equals no uid, so it accepts nobody.
    if (account_uid(account) == uid) return true;
  }
  return false;
}

// The process that has the socket `inode` open, with its executable's name.
void find_holder(ForeignListener& listener, std::uint64_t inode) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  proc::for_each_pid([&](Pid pid) {
    // The walk over /proc cannot be stopped early, so once a holder is known the remaining
    // processes are passed over here. The first one found is reported, even if several share the
    // socket.
    if (listener.pid != 0) return;
    proc::for_each_fd_link(pid, [&](std::string_view link, int, const char*) {
      if (link == wanted) listener.pid = pid;
    });
  });
  if (listener.pid == 0) return;
  char path[64];
  std::string comm;
  if (proc::read_small(proc::pid_path(path, listener.pid, "comm"), comm)) {
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
    // The program name stays empty if the process ended after its pid was found; describe_listener
    // has words for that case.
    listener.program = comm;
  }
}

}  // namespace

PortListenerCheck check_port_listeners(std::uint16_t port, const TrustedOwners& owners) {
  PortListenerCheck check;
  // Collected first and resolved after both tables are read, so that processes are searched only
  // for listeners that were not accepted.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> untrusted;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for_each_listener(table, [&](const Listener& l) {
      if (l.port != port) return;
      check.listening = true;
      if (!owner_trusted(l.uid, owners)) untrusted.emplace_back(l.uid, l.inode);
    });
  }
  for (const auto& [uid, inode] : untrusted) {
    ForeignListener listener;
    listener.uid = uid;
    find_holder(listener, inode);
    check.foreign.push_back(std::move(listener));
  }
  return check;
}

bool port_listeners_trusted(std::uint16_t port, const std::filesystem::path& folder) {
  return check_port_listeners(port, TrustedOwners{folder, {}}).trusted();
}

std::string describe_listener(const ForeignListener& listener) {
  // Pid 0 means that no holder was found, for example because its descriptors are not readable for
  // this user. The uid comes from the socket table and is known even then.
  if (listener.pid == 0) return fmt::format("a program of {}", user_name(listener.uid));
  return fmt::format("{} (pid {}) of {}", listener.program.empty() ? "a program" : listener.program, listener.pid,
                     user_name(listener.uid));
}

bool socket_owner_trusted(const std::filesystem::path& path, const TrustedOwners& owners) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link that points to a socket fails the S_ISSOCK
  // test.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && owner_trusted(st.st_uid, owners);
}

std::string path_owner_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return user_name(st.st_uid);
}

}  // namespace zentrix::os
