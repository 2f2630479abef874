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
    if (std::exchange(header, false)) return;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::array<std::string_view, 10> f;
    if (proc::split_fields(line, f) < f.size() || f[3] != "0A") return;  // 0A: TCP_LISTEN
    auto colon = f[1].rfind(':');
    Listener listener;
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

std::map<Pid, std::vector<std::uint16_t>> listening_tcp_ports(std::span<const Pid> only) {
  std::unordered_map<std::uint64_t, std::uint16_t> listeners;
  read_listen_table("/proc/net/tcp", listeners);
  read_listen_table("/proc/net/tcp6", listeners);
  std::map<Pid, std::vector<std::uint16_t>> out;
  if (listeners.empty()) return out;

  auto scan = [&](Pid pid) {
    proc::for_each_fd_link(pid, [&](std::string_view link, int, const char*) {
      // "socket:[12345]"
      if (!link.starts_with("socket:[") || !link.ends_with(']')) return;
      std::uint64_t inode = 0;
      if (!proc::parse_number(link.substr(8, link.size() - 9), inode)) return;
      if (auto it = listeners.find(inode); it != listeners.end()) out[pid].push_back(it->second);
    });
  };
  if (only.empty()) {
    proc::for_each_pid(scan);
  } else {
    for (Pid pid : only) scan(pid);
  }
  for (auto& [pid, ports] : out) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  return out;
}

bool port_listeners_trusted(std::uint16_t port, const std::filesystem::path& folder) {
  struct stat st {};
  const bool folder_owned = ::stat(folder.c_str(), &st) == 0;
  bool seen = false;
  bool trusted = true;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for_each_listener(table, [&](const Listener& l) {
      if (l.port != port) return;
      seen = true;
      if (l.uid != 0 && l.uid != ::geteuid() && !(folder_owned && l.uid == st.st_uid)) trusted = false;
    });
  }
  return seen && trusted;
}

std::optional<PortListenerOwner> untrusted_port_listener(std::uint16_t port, const std::filesystem::path& folder) {
  struct stat st {};
  const bool folder_owned = ::stat(folder.c_str(), &st) == 0;
  std::optional<PortListenerOwner> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for_each_listener(table, [&](const Listener& l) {
      if (found || l.port != port) return;
      if (l.uid == 0 || l.uid == ::geteuid() || (folder_owned && l.uid == st.st_uid)) return;
      found = PortListenerOwner{l.uid, std::to_string(l.uid)};
    });
  }
  if (!found) return found;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(found->uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    found->user = result->pw_name;
  }
  return found;
}

}  // namespace zentrix::os
