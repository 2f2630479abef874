#pragma once

// Plain HTTP/1.0 over loopback for tests of servers on fixed ports (nginx, service
// stand-ins): one request, the whole answer; a raw connection for requests written
// byte by byte (malformed, slow or endless ones); and a tiny backend that answers every
// request with what it saw.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace zentrix::test {

struct RawHttpAnswer {
  int status = 0;     // 0: no answer
  std::string head;   // status line and headers
  std::string body;
};

// Sends `method path` with the extra header lines (each ending in "\r\n") to 127.0.0.1:port.
RawHttpAnswer raw_http(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::string& extra_headers = "");

// A TCP connection to 127.0.0.1:port that sends exactly what it is given.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::seconds receive_timeout = std::chrono::seconds(20));
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `data`; false once the peer has closed or reset the connection.
  bool send(std::string_view data);
  // Ends the sending half: the peer reads end of stream.
  void finish_sending();
  // Everything the peer sends until it closes, resets or the receive time-out passes.
  std::string read_all();
  // The first status of what read_all gave ("HTTP/1.x NNN"), or 0.
  static int status_of(std::string_view answer);

 private:
  int fd_ = -1;
};

// Listens on 127.0.0.1:port and answers each request "200 backend <port>: <request line>".
class EchoBackend {
 public:
  explicit EchoBackend(std::uint16_t port);
  ~EchoBackend();
  EchoBackend(const EchoBackend&) = delete;
  EchoBackend& operator=(const EchoBackend&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zentrix::test
