#pragma once

// A loopback stand-in for the hospital's auth service, answering what the manager asks
// of it: the initialisation status and request (/init1/status, /init1), and under
// /config/zentrix/ the reload (POST refresh), the list (GET all) and the write and
// delete of one entry (PUT and DELETE {key}), which all need the service key in
// X-Service-Key (401 without). Status answers are played in order, the last
// one repeated; every request is recorded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace zentrix::test {

class AuthServiceFake {
 public:
  // On 127.0.0.1 at `port` (the service's own 8080 inside a private network namespace),
  // or at a free port when 0.
  explicit AuthServiceFake(std::string service_key, std::uint16_t port = 0);

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  // The answers to GET /init1/status, in order; the last repeats. Default: 200 {"totalRoles":0}.
  void set_status_replies(std::vector<HttpReply> replies);
  // The answer to GET /init1. Default: 200 with the root user's first credentials.
  void set_init_reply(HttpReply reply);

  // The answer to GET /config/zentrix/all. Default: 200 [].
  void set_list_reply(HttpReply reply);
  // The answer to PUT or DELETE /config/zentrix/{key}. Default: 200 with an empty body.
  void set_entry_reply(const std::string& method, HttpReply reply);

  // The text of the default /init1 answer, which a log must never show.
  static constexpr const char* kRootPassword = "Root-Pw-7f3a9c";

  [[nodiscard]] std::vector<HttpExchange> requests() const;
  [[nodiscard]] std::size_t count(const std::string& method, const std::string& path) const;

 private:
  HttpReply answer(const HttpExchange& request);

  std::string key_;
  mutable std::mutex mutex_;
  std::vector<HttpReply> status_replies_;
  std::size_t status_served_ = 0;
  HttpReply init_reply_;
  HttpReply list_reply_;
  HttpReply put_reply_;
  HttpReply delete_reply_;
  std::vector<HttpExchange> requests_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace zentrix::test
