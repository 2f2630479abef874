#pragma once

// Which process listens on which TCP port: the listening sockets of the kernel's TCP
// tables (IPv4 and IPv6) joined with the sockets each process has open.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"

namespace zentrix::os {

// TCP ports in the listening state, IPv4 and IPv6, per owning process: ascending, each
// once. With `only` given, just those processes are looked at (much cheaper).
[[nodiscard]] std::map<Pid, std::vector<std::uint16_t>> listening_tcp_ports(std::span<const Pid> only = {});

// Who may hold a port (or a socket file) that this program is about to believe: root and
// this process's user always, the owner of `folder` when it is given, and the local
// accounts named in `accounts` (a server's own account, e.g. "mysql") when they exist.
// Anyone else's listener is another user's program, whatever it says it is.
struct TrustedOwners {
  std::filesystem::path folder;
  std::span<const std::string_view> accounts;
};

// One listening socket on a TCP port that is owned by nobody trusted: its owner and,
// when found, the process that holds it.
struct ForeignListener {
  std::uint32_t uid = 0;
  Pid pid = 0;  // 0 when not found
  std::string program;
};

struct PortListenerCheck {
  bool listening = false;                 // something listens on the port (IPv4 or IPv6)
  std::vector<ForeignListener> foreign;   // the listeners of untrusted owners
  [[nodiscard]] bool trusted() const { return listening && foreign.empty(); }
};

// The listeners on TCP `port`, judged by their owners. The kernel's tables name each
// socket's owner to every user, whoever's process it is.
[[nodiscard]] PortListenerCheck check_port_listeners(std::uint16_t port, const TrustedOwners& owners);

// Whether something listens on TCP `port` and every such socket belongs to root, to this
// process's user or to the owner of `folder`: no other user's program holds the port.
[[nodiscard]] bool port_listeners_trusted(std::uint16_t port, const std::filesystem::path& folder);

// "python3 (pid 4242) of user nobody": who holds a port, for a failure text.
[[nodiscard]] std::string describe_listener(const ForeignListener& listener);

// Whether `path` is a unix socket (not a link to one) whose owner is trusted: a socket
// file in a folder anyone may write (/tmp) may have been made by anyone.
[[nodiscard]] bool socket_owner_trusted(const std::filesystem::path& path, const TrustedOwners& owners);

// The owner of `path` (not following a link) as "user NAME" for a failure text; empty
// when it cannot be read.
[[nodiscard]] std::string path_owner_text(const std::filesystem::path& path);

}  // namespace zentrix::os
