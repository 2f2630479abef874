/*
 * Answers HTTP requests on loopback with replies that a test sets beforehand, and records what was
 * asked. The server calls answer() for a request, while the test calls the setters and requests();
 * one mutex guards the replies, the status position and the record between them.
 */
#include "support/auth_service_fake.h"

#include <algorithm>

namespace zentrix::test {

AuthServiceFake::AuthServiceFake(std::string service_key, std::uint16_t port)
    : key_(std::move(service_key)),
      status_replies_{HttpReply::json(200, R"({"totalRoles":0})")},
      init_reply_(HttpReply::text(200, std::string("Initialized. root password: ") + kRootPassword)),
      list_reply_(HttpReply::json(200, "[]")),
      put_reply_(HttpReply::text(200, "")),
      delete_reply_(HttpReply::text(200, "")) {
  // Started last, once the key and default replies are in place, because a request may call
  // answer() as soon as the server runs.
  server_ = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& r) { return answer(r); }, port);
}

void AuthServiceFake::set_status_replies(std::vector<HttpReply> replies) {
  std::lock_guard lock(mutex_);
  status_replies_ = std::move(replies);
  // A new list is served from its first reply, however many status requests came before.
  status_served_ = 0;
}

void AuthServiceFake::set_init_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  init_reply_ = std::move(reply);
}

void AuthServiceFake::set_list_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  list_reply_ = std::move(reply);
}

void AuthServiceFake::set_entry_reply(const std::string& method, HttpReply reply) {
  // Any method other than "PUT" sets the DELETE reply.
  std::lock_guard lock(mutex_);
  (method == "PUT" ? put_reply_ : delete_reply_) = std::move(reply);
}

std::vector<HttpExchange> AuthServiceFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t AuthServiceFake::count(const std::string& method, const std::string& path) const {
  // Counts on a copy; requests() takes the lock, so none is taken here.
  const auto all = requests();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const HttpExchange& r) { return r.method == method && r.path() == path; }));
}

HttpReply AuthServiceFake::answer(const HttpExchange& request) {
  std::lock_guard lock(mutex_);
  // Recorded before routing, so requests answered with 401 or 404 count too.
  requests_.push_back(request);
  const std::string path = request.path();
  if (request.method == "GET" && path == "/init1/status") {
    // The last reply repeats: two replies are served as 0, 1, 1, 1. The list must hold at least
    // one, or size() - 1 wraps around.
    const std::size_t i = std::min(status_served_++, status_replies_.size() - 1);
    return status_replies_[i];
  }
  if (request.method == "GET" && path == "/init1") return init_reply_;
  if (path.starts_with("/config/zentrix/")) {
    if (request.header("X-Service-Key") != key_) {
      return HttpReply::json(401, R"({"error":"invalid service key"})");
    }
    if (request.method == "POST" && path == "/config/zentrix/refresh") return HttpReply{204, {}, {}};
    if (request.method == "GET" && path == "/config/zentrix/all") return list_reply_;
    // One entry: a single path segment after the prefix.
    const std::string key = path.substr(std::string("/config/zentrix/").size());
    if (!key.empty() && key.find('/') == std::string::npos) {
      if (request.method == "PUT") return put_reply_;
      if (request.method == "DELETE") return delete_reply_;
    }
  }
  return HttpReply::text(404, "no route");
}

}  // namespace zentrix::test
