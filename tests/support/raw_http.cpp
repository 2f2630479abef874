/*
 * Exchanges HTTP messages over plain IPv4 sockets and runs a small server that echoes request
 * lines. RawConnection owns the socket and a buffer, received_, which receive_more fills and
 * read_all and read_answer empty. Because read_answer removes just the bytes of one answer,
 * several answers can be read in turn from one connection. raw_http relies on the peer closing
 * after an HTTP/1.0 request, while http_exchange uses the framing in the answer. EchoBackend
 * serves one connection at a time on its own thread, which its destructor stops before closing the
 * listening socket.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/text.h"

namespace zentrix::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected TCP socket with the receive time-out set, or -1.
int connect_to(const sockaddr_in& a, std::chrono::seconds receive_timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The time-out applies to each recv, not to a whole answer, so a peer that keeps sending small
  // pieces can take longer in total. Zero seconds would mean waiting without limit.
  timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The value of the first header of that name in a head (status line and headers).
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  const std::string wanted = base::lower(name);
  for (auto eol = head.find("\r\n"); eol != std::string_view::npos; eol = head.find("\r\n")) {
    head.remove_prefix(eol + 2);  // the status line first, then each header line
    // The head comes without its closing blank line, so the last header has no CRLF; find then
    // gives npos and substr takes all that is left. In "HTTP/1.0 200 OK\r\nA: b", eol is 15, 17
    // bytes go, and the line is "A: b".
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && base::lower(line.substr(0, colon)) == wanted) {
      return std::string(base::trim(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string RawHttpAnswer::header(std::string_view name) const { return header_value(head, name).value_or(""); }

// Tells a header that is present but empty from a missing one; header gives "" for both.
bool RawHttpAnswer::has(std::string_view name) const { return header_value(head, name).has_value(); }

RawHttpAnswer http_exchange(const std::string& host, std::uint16_t port, std::string_view request,
                            std::chrono::seconds receive_timeout) {
  RawConnection connection(host, port, receive_timeout);
  if (!connection.connected() || !connection.send(request)) return {};
  return connection.read_answer(request.starts_with("HEAD "));
}

RawHttpAnswer raw_http(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::string& extra_headers) {
  RawHttpAnswer answer;
  RawConnection connection(port, std::chrono::seconds(5));
  const std::string request = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n" + extra_headers + "\r\n";
  if (!connection.connected() || !connection.send(request)) return answer;
  const std::string raw = connection.read_all();
  const auto split = raw.find("\r\n\r\n");
  // The status digits sit at offsets 9 to 11, after "HTTP/1.0 ", so fewer than 12 bytes cannot
  // hold them.
  if (split == std::string::npos || raw.size() < 12) return answer;
  answer.head = raw.substr(0, split);
  answer.body = raw.substr(split + 4);
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  return answer;
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::seconds receive_timeout)
    : fd_(connect_to(loopback(port), receive_timeout)) {}

RawConnection::RawConnection(const std::string& host, std::uint16_t port, std::chrono::seconds receive_timeout) {
  sockaddr_in a = loopback(port);
  // loopback supplies the family and port, and inet_pton replaces the address. It takes dotted
  // IPv4 text only, so a host name leaves fd_ at -1 and connected() false.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) fd_ = connect_to(a, receive_timeout);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)) {}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::finish_sending() { shutdown(fd_, SHUT_WR); }

bool RawConnection::receive_more() {
  char buf[4096];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  received_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::read_all() {
  while (receive_more()) {
  }
  // Hands out bytes left over from an earlier read_answer too, and leaves the buffer empty.
  return std::exchange(received_, std::string());
}

RawHttpAnswer RawConnection::read_answer(bool head_request) {
  RawHttpAnswer answer;
  auto split = received_.find("\r\n\r\n");
  while (split == std::string::npos) {
    if (!receive_more()) return answer;
    split = received_.find("\r\n\r\n");
  }
  answer.head = received_.substr(0, split);
  received_.erase(0, split + 4);
  const int status = status_of(answer.head);
  // answer.status is still 0 here and is set only once the body is complete, so each early return
  // below reports a failed read even though the head is already filled in.
  if (status == 0) return answer;

  // Takes `n` bytes off the front of what was received, reading on as needed.
  const auto take = [this](std::size_t n, std::string& out) {
    // Nothing is taken until all n bytes are there, so a short body leaves out unchanged and its
    // bytes stay in received_.
    while (received_.size() < n) {
      if (!receive_more()) return false;
    }
    out.append(received_, 0, n);
    received_.erase(0, n);
    return true;
  };
  // Takes one line (without its CRLF).
  const auto take_line = [this](std::string& out) {
    auto eol = received_.find("\r\n");
    while (eol == std::string::npos) {
      if (!receive_more()) return false;
      eol = received_.find("\r\n");
    }
    out = received_.substr(0, eol);
    received_.erase(0, eol + 2);
    return true;
  };

  // These answers end at the blank line whatever their headers say; reading a body for them would
  // wait for bytes that do not come or swallow the next answer. A 1xx answer is returned by
  // itself, and the next call reads what follows it.
  const bool bodiless = head_request || status / 100 == 1 || status == 204 || status == 304;
  const std::string length = answer.header("content-length");
  if (bodiless) {
  } else if (base::lower(answer.header("transfer-encoding")).ends_with("chunked")) {
    for (std::string line;;) {
      if (!take_line(line)) return answer;
      // The size is hexadecimal and strtoul stops at the first other character, so "1a;x=1" gives
      // 26. The two bytes taken after the data are the CRLF that closes the chunk.
      const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) break;
      std::string crlf;
      if (!take(size, answer.body) || !take(2, crlf)) return answer;
    }
    // Starts non-empty so that the loop runs at least once. It consumes trailer lines up to the
    // blank one, which would otherwise stand in front of the next answer.
    for (std::string trailer = "x"; !trailer.empty();) {
      if (!take_line(trailer)) return answer;
    }
  } else if (!length.empty()) {
    if (!take(std::strtoul(length.c_str(), nullptr, 10), answer.body)) return answer;
  } else {
    // With neither framing header, the body runs until the peer closes, so no further answer can
    // follow on this connection.
    answer.body = read_all();
  }
  answer.status = status;
  return answer;
}

int RawConnection::status_of(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

EchoBackend::EchoBackend(std::uint16_t port) : port_(port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = loopback(port);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waking every 100 ms lets the thread notice stop_ even when no client connects.
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // On port 8080, "GET /a HTTP/1.0" is answered with the body "backend 8080: GET /a HTTP/1.0".
      const std::string body =
          "backend " + std::to_string(port_) + ": " + request.substr(0, request.find("\r\n"));
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
}

EchoBackend::~EchoBackend() {
  // The thread uses fd_ and other members, so it is stopped and joined before the socket is closed
  // and the members go away.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

}  // namespace zentrix::test
