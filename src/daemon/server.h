#pragma once

// The HTTP server of the daemon's API on its listener: a bounded number of connections,
// each bounded in read buffer, header size, body size and time; each request through
// CORS, the origin check, the key layer, routing and its handler (on its route's pool;
// for a route that shares runs, the run in progress is waited for without a thread);
// served until stopped, then stopped gracefully (no new connections, requests in
// progress given a few seconds to finish, idle keep-alive connections closed).

#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "daemon/api.h"
#include "daemon/routes.h"
#include "daemon/runtime.h"
#include "error/app_error.h"

namespace zentrix::daemon {

class HttpServer {
 public:
  // Binds a listener on 0.0.0.0:`port` (IPv4, all interfaces). The error is the system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> bind(Runtime& runtime,
                                                                                    std::uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Keeps child processes from inheriting the listener.
  [[nodiscard]] Status make_listener_non_inheritable();

  // Serves until stopped; returns once every connection has ended, or kStopGrace after
  // the stop with requests still running (they are abandoned). `handlers` fill the
  // routes of the table that have none of their own. Changes sent with a request
  // identity are remembered (RequestMemory) in `requests_file`, or in this run only when
  // it is empty.
  [[nodiscard]] std::expected<void, std::string> serve(DaemonApiState state, RouteHandlers handlers = {},
                                                       std::filesystem::path requests_file = {});

  // Ends serve() gracefully. The call may be kept and made from any thread, also after
  // the server is gone (it does nothing then).
  [[nodiscard]] std::function<void()> stopper() const;

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  // Shared with the server's coroutines, which may still be unwinding when serve() returns.
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrix::daemon
