/*
 * Decides, from a request's peer address, its headers and the run's DaemonApiState, whether the
 * request may go on, and writes the CORS headers of replies. The key decision sits in
 * require_api_key, which weighs the route's access rule, then the case without a usable key, then
 * the key sent; request_authenticated puts the same question as for a keyed route. The origin
 * decision sits in origin_allowed, which both CORS writers consult. Nothing is remembered between
 * calls.
 */
#include "daemon/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/ip/address.hpp>

#include "base/url_text.h"

namespace zentrix::daemon {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// A request without a known peer counts as remote.
bool peer_is_loopback(const std::optional<PeerAddress>& peer) { return peer && is_loopback(peer->ip); }

// A header value the key can be: printable ASCII and tabs only.
bool plain_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// `text` is `host` alone or followed by ":port" (1 to 5 digits); the name without case.
bool host_with_port(std::string_view text, std::string_view host) {
  // A prefix match alone proves nothing: "localhost.example" gets past this line, then fails below
  // because the rest starts with '.', not ':'.
  if (text.size() < host.size() || !base::iequals(text.substr(0, host.size()), host)) return false;
  text.remove_prefix(host.size());
  if (text.empty()) return true;
  // The sizes include the colon, so 2 to 6 characters means 1 to 5 digits: ":8080" has size 5, and
  // a bare ":" is refused.
  if (text.front() != ':' || text.size() < 2 || text.size() > 6) return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool loopback_http_origin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  origin.remove_prefix(kScheme.size());
  // Browsers send the host of an origin in lower case.
  return origin.starts_with(host) && host_with_port(origin, host);
}

bool trusted_local_caller(const ApiRequest& request) {
  if (!peer_is_loopback(request.peer)) return false;
  auto host = request.header("host");
  return host && is_loopback_host(*host);
}

}  // namespace

bool is_loopback(std::string_view ip) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  // The is_v4 test has to come first, as to_v4 throws on an IPv6 address.
  return address.is_v4() && address.to_v4().to_bytes()[0] == 127;
}

bool is_loopback_host(std::string_view host) {
  return host_with_port(host, "127.0.0.1") || host_with_port(host, "localhost");
}

bool keys_equal(std::string_view a, std::string_view b) {
  // Both digests are 32 bytes whatever the key lengths, so the comparison below always covers
  // equal sizes.
  const Digest da = sha256(a);
  const Digest db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

KeyVerdict require_api_key(const DaemonApiState& state, Access access, const ApiRequest& request) {
  // With loopback_only even Open routes skip these shortcuts and meet the loopback test below.
  if (!state.loopback_only) {
    if (access == Access::Open) return KeyVerdict::Pass;
    if (access == Access::LoopbackOrKey && trusted_local_caller(request)) return KeyVerdict::Pass;
  }
  // This branch must stay ahead of the header comparison: with an empty api_key, an empty
  // x-api-key header would compare equal. A remote peer gets NeedsKey here whatever key it sends,
  // while a loopback peer naming Host "example.com" gets Forbidden.
  if (state.api_key.empty() || state.loopback_only) {
    if (!peer_is_loopback(request.peer)) return KeyVerdict::NeedsKey;
    return trusted_local_caller(request) ? KeyVerdict::Pass : KeyVerdict::Forbidden;
  }
  auto key = request.header("x-api-key");
  if (!key || !plain_header_value(*key) || !keys_equal(*key, state.api_key)) return KeyVerdict::NeedsKey;
  return KeyVerdict::Pass;
}

ApiResponse forbidden_reply(std::string_view why) { return json_error(403, std::string(why)); }

bool origin_allowed(std::string_view origin, const DaemonApiState& state) {
  if (origin == kGuiPageOrigin) return true;
  // A configured key does not count under loopback_only, which leaves the GUI's page as the one
  // accepted origin.
  const bool keyed = !state.api_key.empty() && !state.loopback_only;
  return keyed && (loopback_http_origin(origin, "127.0.0.1") || loopback_http_origin(origin, "localhost"));
}

bool request_authenticated(const DaemonApiState& state, const ApiRequest& request) {
  return require_api_key(state, Access::Key, request) == KeyVerdict::Pass;
}

void add_cors_headers(ApiResponse& response, std::optional<std::string_view> origin, const DaemonApiState& state) {
  // Added even when the origin is absent or refused, because the reply differs by origin and a
  // cache must not hand one origin's copy to another.
  response.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
  if (origin && origin_allowed(*origin, state)) {
    response.headers.emplace_back("access-control-allow-origin", std::string(*origin));
    response.headers.emplace_back("access-control-expose-headers", "*");
  }
}

ApiResponse preflight_reply(std::optional<std::string_view> origin, const DaemonApiState& state) {
  ApiResponse response = empty_reply(200);
  add_cors_headers(response, origin, state);
  // A refused origin still gets status 200; it is the missing allow headers that make the browser
  // give up the real request.
  if (origin && origin_allowed(*origin, state)) {
    response.headers.emplace_back("access-control-allow-methods", "*");
    response.headers.emplace_back("access-control-allow-headers", "*");
  }
  return response;
}

}  // namespace zentrix::daemon
