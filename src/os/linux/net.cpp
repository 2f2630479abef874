/*
 * Answers small network questions with plain sockets: how long a TCP connect takes, which local
 * address a route would use, what a name resolves to, and whether a host is this machine. The
 * connect and route functions take numeric addresses only, so a name must be resolved beforehand.
 * The own-host check does that itself, then tests the loopback and wildcard ranges before
 * comparing with the addresses of the network interfaces. Failures come back as nullopt or false,
 * without a reason.
 */
#include "os/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/unique_fd.h"

namespace zentrix::os {

// Measures the handshake only, as no name lookup takes place here. Refused, unreachable, timed out
// and non-numeric hosts all give nullopt.
std::optional<std::chrono::milliseconds> tcp_connect_time(const std::string& host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addr_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addr_len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }

  // The socket is non-blocking so that connect returns at once and poll can enforce the caller's
  // timeout instead of the system's much longer one.
  unique_fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    const auto deadline = start + timeout;
    for (;;) {
      // The remaining time is computed anew in each round, so interruptions by signals do not
      // extend the timeout. It is cut to whole milliseconds, so less than 1 ms left counts as
      // expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A socket becomes writable when the connect fails, too; SO_ERROR tells a finished handshake
    // from a refused one.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Connecting a UDP socket sends no packet. It makes the kernel choose a route and fix the source
// address, which getsockname then reads.
std::optional<std::string> route_source_ipv4(const std::string& target, std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (::inet_pton(AF_INET, target.c_str(), &peer.sin_addr) != 1) return std::nullopt;
  unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding to the wildcard address with port 0 leaves the choice of address to the connect that
  // follows.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> resolve_first_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = nullptr;
  if (list->ai_family == AF_INET) where = &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  if (list->ai_family == AF_INET6) where = &reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr;
  // `where` points into the list, so the address must be turned into text before the list is
  // freed.
  const bool ok = where != nullptr && ::inet_ntop(list->ai_family, where, text, sizeof text) != nullptr;
  ::freeaddrinfo(list);
  if (!ok) return std::nullopt;
  return std::string(text);
}

// An empty host counts as this machine. For a name only the first resolved address is compared,
// and a name that does not resolve is not considered own.
bool is_own_host(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  const std::string text(host);
  const auto address = is_ip_address(text) ? std::optional<std::string>(text) : resolve_first_address(text);
  return address && is_own_address(*address);
}

}  // namespace zentrix::os

namespace zentrix::os {

bool is_ip_address(const std::string& text) {
  // The IPv6 structure is the larger of the two, so it can take the result of either parse, which
  // is then thrown away.
  in6_addr buffer{};
  return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

// Covers the addresses that mean this machine on any computer, without looking at its interfaces:
// loopback and the unspecified address.
bool is_this_machine_address(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // Converted to host order so that the first octet ends up in the top byte; the whole 127 block
    // is loopback, not just one address.
    const std::uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A mapped address carries its IPv4 form in the last four bytes, so the same two tests are
    // made on bytes 12 to 15.
    const std::uint8_t* b = v6.s6_addr;
    return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  }
  return false;
}

bool is_own_address(const std::string& text) {
  if (is_this_machine_address(text)) return true;
  in6_addr v6{};
  in_addr v4{};
  const bool is_v4 = ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
  if (!is_v4 && ::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (a->ifa_addr == nullptr) continue;
    if (is_v4 && a->ifa_addr->sa_family == AF_INET) {
      // Both sides are in network byte order, so they compare without conversion.
      found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (!is_v4 && a->ifa_addr->sa_family == AF_INET6) {
      found = IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6);
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace zentrix::os
