#pragma once

// Plain HTTP/1.0 over loopback for tests of servers on fixed ports (nginx, service
// stand-ins): one request, the whole answer; and a tiny backend that answers every
// request with what it saw.

#include <atomic>
#include <cstdint>
#include <string>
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
