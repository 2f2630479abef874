#pragma once

// The two layers every request of the daemon's API passes: CORS (outermost), then the
// API-key check. Both are pure decisions over the request's path, headers and peer.

#include <optional>
#include <string_view>

#include "daemon/api.h"

namespace zentrix::daemon {

// The origin of the GUI's own page; the only non-loopback origin the API answers.
inline constexpr std::string_view kGuiPageOrigin = "zentrix://localhost";

// 127.0.0.0/8 or ::1. An IPv4 address in IPv6 form (::ffff:127.0.0.1) is not loopback.
[[nodiscard]] bool is_loopback(std::string_view ip);

// Equal keys, compared through fixed-length digests so the time taken says nothing
// about where two keys differ.
[[nodiscard]] bool keys_equal(std::string_view a, std::string_view b);

// Whether the key layer lets the request through to routing (else: 401, empty body).
// With no key configured only loopback peers pass, so an install without a key never
// opens the API to the network.
[[nodiscard]] bool require_api_key(const DaemonApiState& state, std::string_view path,
                                   const std::optional<PeerAddress>& peer,
                                   std::optional<std::string_view> api_key_header);

// Origins whose pages may read the API's replies: the GUI's page and pages served from
// this machine over http://127.0.0.1[:port] or http://localhost[:port].
[[nodiscard]] bool origin_allowed(std::string_view origin);

// The answer to a preflight (any OPTIONS request): 200, empty, with the allow headers
// when the origin is one of ours.
[[nodiscard]] ApiResponse preflight_reply(std::optional<std::string_view> origin);

// The CORS headers added to every other reply, whatever its status.
void add_cors_headers(ApiResponse& response, std::optional<std::string_view> origin);

}  // namespace zentrix::daemon
