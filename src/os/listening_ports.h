#pragma once

// Which process listens on which TCP port: the listening sockets of the kernel's TCP
// tables (IPv4 and IPv6) joined with the sockets each process has open.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "os/process.h"

namespace zentrix::os {

// TCP ports in the listening state, IPv4 and IPv6, per owning process: ascending, each
// once. With `only` given, just those processes are looked at (much cheaper).
[[nodiscard]] std::map<Pid, std::vector<std::uint16_t>> listening_tcp_ports(std::span<const Pid> only = {});

// Whether something listens on TCP `port` and every such socket belongs to root, to this
// process's user or to the owner of `folder`: no other user's program holds the port.
// The kernel's tables name each socket's owner to every user, whoever's process it is.
[[nodiscard]] bool port_listeners_trusted(std::uint16_t port, const std::filesystem::path& folder);

// A listener on TCP `port` that port_listeners_trusted would not trust: its owner's user
// id and name (the number alone when the name is not known), so a refusal can say whose
// program holds the port. None when nothing listens or every listener is trusted.
struct PortListenerOwner {
  std::uint32_t uid = 0;
  std::string user;
};
[[nodiscard]] std::optional<PortListenerOwner> untrusted_port_listener(std::uint16_t port,
                                                                       const std::filesystem::path& folder);

}  // namespace zentrix::os
