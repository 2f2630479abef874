#pragma once

// Ports for tests: a free one to give a server, and one held by a listener that never
// answers (a port someone else has taken, or a peer that accepts and then says nothing).

#include <cstdint>
#include <filesystem>

namespace zentrix::test {

// A TCP port that is free on 127.0.0.1 in the current network namespace.
std::uint16_t free_tcp_port();

enum class BindTo {
  Loopback,  // 127.0.0.1
  Any,       // 0.0.0.0: nobody else can bind the port on any address
};

// Listens and never accepts: connections wait in its backlog, which holds every probe a
// test makes, until the end of the scope.
class SilentListener {
 public:
  // On `port` (0: a free one).
  explicit SilentListener(std::uint16_t port = 0, BindTo address = BindTo::Loopback);
  // On a unix socket at `path`.
  explicit SilentListener(const std::filesystem::path& unix_socket);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return ok_; }
  // The TCP port it listens on; 0 for a unix socket or when it could not listen.
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace zentrix::test
