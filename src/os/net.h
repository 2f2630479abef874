#pragma once

// Whether something listens on a local TCP port, the way the service listing and the
// health probes check it; and which local address the routing table picks for a peer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrix::os {

// Connects to `host` (an IPv4 or IPv6 address) at `port`, waiting at most `timeout`,
// and closes the connection again. The time the connect took, or nullopt when it failed.
[[nodiscard]] std::optional<std::chrono::milliseconds> tcp_connect_time(const std::string& host, std::uint16_t port,
                                                                        std::chrono::milliseconds timeout);

// The local IPv4 address this machine would send from to reach `target` (an IPv4
// address) at `port`: a UDP socket bound to 0.0.0.0:0 is connected to the target, which
// only asks the routing table (nothing is sent), and its local address is read back.
// nullopt when the target is not an IPv4 address or there is no route to it.
[[nodiscard]] std::optional<std::string> route_source_ipv4(const std::string& target, std::uint16_t port);

// `text` is an IPv4 address in dotted-quad form (four decimal parts) or an IPv6 address,
// as inet_pton reads them; nothing else (no names, no shortened IPv4).
[[nodiscard]] bool is_ip_address(const std::string& text);

// `text` is an address that reaches this machine itself: 127.0.0.0/8, 0.0.0.0, ::1, :: and
// those written as IPv4-mapped IPv6 addresses (::ffff:127.0.0.1).
[[nodiscard]] bool is_this_machine_address(const std::string& text);

// `text` (an IPv4 or IPv6 address) reaches this machine: is_this_machine_address, or the
// address of one of its network interfaces (getifaddrs) at this moment.
[[nodiscard]] bool is_own_address(const std::string& text);

}  // namespace zentrix::os

namespace zentrix::os {

// The first address the resolver gives for `host` (a name or an address), as numeric
// text; nullopt when it does not resolve or resolves to nothing.
[[nodiscard]] std::optional<std::string> resolve_first_address(const std::string& host);

// `host` (a name or an address) is this machine: empty, "localhost", or a name or address
// that resolves to one of this machine's own addresses (is_own_address).
[[nodiscard]] bool is_own_host(std::string_view host);

}  // namespace zentrix::os
