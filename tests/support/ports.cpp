/*
 * Finds free loopback ports and holds ports or unix sockets with listeners that never accept. A
 * SilentListener reports failure through ok() instead of throwing, and its destructor closes the
 * descriptor.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace zentrix::test {

// Binding to port 0 lets the kernel choose, and getsockname reads the choice. The socket is closed
// before returning, so the port is not reserved for the caller.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

SilentListener::SilentListener(std::uint16_t port, BindTo address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address == BindTo::Any ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address is read back because with port 0 the kernel has chosen the number.
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, SOMAXCONN) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (ok_) port_ = ntohs(a.sin_port);
}

SilentListener::SilentListener(const std::filesystem::path& unix_socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must fit with its terminating zero; a longer one leaves ok() false.
  if (unix_socket.native().size() >= sizeof a.sun_path) return;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_socket.c_str());
  ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, SOMAXCONN) == 0;
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zentrix::test
