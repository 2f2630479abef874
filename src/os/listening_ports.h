#pragma once

// Which process listens on which TCP port: the listening sockets of the kernel's TCP
// tables (IPv4 and IPv6) joined with the sockets each process has open.

#include <cstdint>
#include <filesystem>
#include <map>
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

}  // namespace zentrix::os
