// What a client of the daemon's HTTP API controls once Beast has framed the request:
// method, target, Content-Type, Origin and body. The input is those five, one per line,
// the body last.

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/api.h"
#include "daemon/auth.h"
#include "daemon/routes.h"
#include "fuzz/fuzz_target.h"

namespace {

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

}  // namespace

ZENTRIX_FUZZ_TARGET(daemon_requests) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::daemon;
  const std::string_view method = next_line(rest);
  const std::string_view target = next_line(rest);
  const std::string_view content_type = next_line(rest);
  const std::string_view origin = next_line(rest);

  ApiRequest request;
  request.method = std::string(method);
  const auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  request.headers.emplace_back("Content-Type", std::string(content_type));
  request.headers.emplace_back("Origin", std::string(origin));
  request.body = std::string(rest);

  const RouteMatch match = match_route(request.method, request.path);
  if (const auto* found = std::get_if<RouteFound>(&match)) {
    // Every ":name" of the route is filled, and never with nothing.
    const auto holes = std::count(found->route->path.begin(), found->route->path.end(), ':');
    if (static_cast<std::size_t>(holes) != found->params.size()) __builtin_trap();
    for (const auto& [name, value] : found->params) {
      if (name.empty() || value.empty()) __builtin_trap();
    }
  } else if (const auto* other = std::get_if<MethodNotAllowed>(&match)) {
    if (other->allow.empty()) __builtin_trap();
  }

  const auto query = query_doc(request.query);
  if (!query.root.is_object()) __builtin_trap();
  if (auto body = json_body_doc(request)) {
    if (!has_json_content_type(request)) __builtin_trap();
  } else if (body.error().status != 415 && body.error().status != 400) {
    __builtin_trap();
  }

  (void)is_loopback(origin);
  // Only an origin of ours is ever echoed back; without a key, only the GUI's page.
  for (const DaemonApiState& state : {DaemonApiState{"key", {}}, DaemonApiState{"", {}}}) {
    const bool allowed = origin_allowed(origin, state);
    if (allowed && state.api_key.empty() && origin != kGuiPageOrigin) __builtin_trap();
    ApiResponse reply = preflight_reply(origin, state);
    add_cors_headers(reply, origin, state);
    for (const auto& [name, value] : reply.headers) {
      if (name == "access-control-allow-origin" && (!allowed || value != origin)) __builtin_trap();
    }
  }
  return 0;
}
