#pragma once

// The layers every request of the daemon's API passes: CORS (outermost), the origin
// check, then the key layer with the route's access rule. All are pure decisions over
// the request's headers and peer.
//
// Trusting the loopback peer alone is not enough: a page open in a browser on this
// machine is a loopback peer too. It is told apart by what a browser cannot hide: the
// Origin it sends, and the Host it names (a rebound DNS name, not 127.0.0.1).

#include <optional>
#include <string_view>

#include "daemon/api.h"

namespace zentrix::daemon {

// The origin of the GUI's own page: the one origin the API answers whether or not a key
// is configured.
inline constexpr std::string_view kGuiPageOrigin = "zentrix://localhost";

// 127.0.0.0/8. The listener is IPv4 only, so ::1 never calls; an IPv4 address in IPv6
// form (::ffff:127.0.0.1) is not loopback either.
[[nodiscard]] bool is_loopback(std::string_view ip);

// A Host header that names this machine: 127.0.0.1 or localhost, with any port.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Equal keys, compared through fixed-length digests so the time taken says nothing
// about where two keys differ.
[[nodiscard]] bool keys_equal(std::string_view a, std::string_view b);

enum class KeyVerdict {
  Pass,
  NeedsKey,   // 401, empty body
  Forbidden,  // 403: a loopback peer that named another host
};

// The key layer for a request to a route with `access`. Trust given to a loopback peer
// (no key configured, the token route) also needs a loopback Host, so an install without
// a key never opens the API to the network nor to a page on a rebound name. With
// `loopback_only` every route is served as with no key.
[[nodiscard]] KeyVerdict require_api_key(const DaemonApiState& state, Access access, const ApiRequest& request);

// The 403 reply of a request refused for its Origin or its Host.
[[nodiscard]] ApiResponse forbidden_reply(std::string_view why);

// Origins whose pages may call the API and read its replies. The GUI's page always; with
// a key configured also pages served from this machine over http://127.0.0.1[:port] or
// http://localhost[:port], which must then send the key. Without a key such a page would
// be trusted by where it is served from alone, and this machine serves pages the daemon
// does not control (the data server's uploaded files), so it is refused. A request that
// carries any other Origin is refused (403), with or without the key: a page elsewhere
// could ride a key the browser holds, or send a simple POST without a preflight. A
// request without an Origin is no browser page's and is left to the key layer.
[[nodiscard]] bool origin_allowed(std::string_view origin, const DaemonApiState& state);

// The answer to a preflight (any OPTIONS request): 200, empty, with the allow headers
// when the origin is one of ours.
[[nodiscard]] ApiResponse preflight_reply(std::optional<std::string_view> origin, const DaemonApiState& state);

// The CORS headers added to every other reply, whatever its status.
void add_cors_headers(ApiResponse& response, std::optional<std::string_view> origin, const DaemonApiState& state);

// Whether the request carries what a keyed route asks for (the key, or the trusted local
// caller when no key is configured): only such a request may send a large body.
[[nodiscard]] bool request_authenticated(const DaemonApiState& state, const ApiRequest& request);

}  // namespace zentrix::daemon
