#pragma once

// Plain HTTP over TCP for tests of servers (nginx, service stand-ins, the daemon): one
// HTTP/1.0 request to loopback and the whole answer; one request written as it goes on
// the wire and its answer; a raw connection for requests written byte by byte
// (malformed, slow, endless or several on one connection); and a tiny backend that
// answers every request with what it saw.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace zentrix::test {

struct RawHttpAnswer {
  int status = 0;     // 0: no answer, or one cut short
  std::string head;   // status line and headers
  std::string body;

  // The value of the first header of that name, compared without case; empty when none.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
};

// Sends `method path` with the extra header lines (each ending in "\r\n") to 127.0.0.1:port.
RawHttpAnswer raw_http(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::string& extra_headers = "");

// Sends `request` (a whole request, written as it goes on the wire) to host:port, an IPv4
// address, and reads one answer; a request that starts with "HEAD " gets no body.
RawHttpAnswer http_exchange(const std::string& host, std::uint16_t port, std::string_view request,
                            std::chrono::seconds receive_timeout = std::chrono::seconds(20));

// A TCP connection to 127.0.0.1:port (or host:port, an IPv4 address) that sends exactly
// what it is given.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::seconds receive_timeout = std::chrono::seconds(20));
  RawConnection(const std::string& host, std::uint16_t port,
                std::chrono::seconds receive_timeout = std::chrono::seconds(20));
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
  // One answer, framed by its Content-Length, chunked coding or the end of the
  // connection; what follows it stays for the next call. An answer to HEAD has no body.
  RawHttpAnswer read_answer(bool head_request = false);
  // The first status of what read_all gave ("HTTP/1.x NNN"), or 0.
  static int status_of(std::string_view answer);

 private:
  // Appends what the peer sends next; false once it has closed or the time-out passed.
  bool receive_more();

  int fd_ = -1;
  std::string received_;  // read but not yet handed out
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
