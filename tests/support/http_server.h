#pragma once

// A small HTTP/1.1 server on loopback (TCP or a unix socket) for tests: every request
// is handed to one handler on its own connection thread. The cloud fake is built on it;
// tests of HTTP clients can use it directly.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrix::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpExchange {
  std::string method;
  // The request target as sent (origin form "/a/b?x=1", or absolute form through a proxy).
  std::string target;
  HeaderList headers;
  std::string body;

  // The first header of that name, compared without case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The target without its query, still percent-encoded.
  [[nodiscard]] std::string path() const;
  // Every value of one query parameter, percent-decoded ('+' is a space), in order.
  [[nodiscard]] std::vector<std::string> query_all(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> query(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the whole body is announced but only this many bytes of it are sent
  // before the connection closes: a transfer broken off half way.
  std::optional<std::size_t> cut_after{};

  static HttpReply json(int status, std::string body);
  static HttpReply text(int status, std::string body);
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  // Listens on 127.0.0.1 at a free port.
  explicit LoopbackHttpServer(Handler handler);
  // Listens on 127.0.0.1 at `port` (a free one when 0).
  LoopbackHttpServer(Handler handler, std::uint16_t port);
  // Listens on a unix socket at `socket_path`.
  LoopbackHttpServer(Handler handler, std::filesystem::path socket_path);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string host_port() const;

  // For handlers that hold a request back: waits `d`, or less when the server stops.
  void pause(std::chrono::milliseconds d);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrix::test
