#include "daemon/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/ip/address.hpp>

namespace zentrix::daemon {

namespace {

constexpr std::string_view kHealthPath = "/api/health";
constexpr std::string_view kTokenPath = "/api/gcp/token";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

bool peer_is_loopback(const std::optional<PeerAddress>& peer) { return peer && is_loopback(peer->ip); }

// A header value the key can be: printable ASCII and tabs only.
bool plain_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool loopback_http_origin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  origin.remove_prefix(kScheme.size());
  if (!origin.starts_with(host)) return false;
  origin.remove_prefix(host.size());
  if (origin.empty()) return true;
  if (origin.front() != ':' || origin.size() < 2 || origin.size() > 6) return false;
  for (char c : origin.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_loopback(std::string_view ip) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool keys_equal(std::string_view a, std::string_view b) {
  const Digest da = sha256(a);
  const Digest db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool require_api_key(const DaemonApiState& state, std::string_view path, const std::optional<PeerAddress>& peer,
                     std::optional<std::string_view> api_key_header) {
  if (path == kHealthPath) return true;
  if (path == kTokenPath && peer_is_loopback(peer)) return true;
  if (state.api_key.empty()) return peer_is_loopback(peer);
  if (!api_key_header || !plain_header_value(*api_key_header)) return false;
  return keys_equal(*api_key_header, state.api_key);
}

bool origin_allowed(std::string_view origin) {
  return origin == kGuiPageOrigin || loopback_http_origin(origin, "127.0.0.1") ||
         loopback_http_origin(origin, "localhost");
}

void add_cors_headers(ApiResponse& response, std::optional<std::string_view> origin) {
  response.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
  if (origin && origin_allowed(*origin)) {
    response.headers.emplace_back("access-control-allow-origin", std::string(*origin));
    response.headers.emplace_back("access-control-expose-headers", "*");
  }
}

ApiResponse preflight_reply(std::optional<std::string_view> origin) {
  ApiResponse response = empty_reply(200);
  add_cors_headers(response, origin);
  if (origin && origin_allowed(*origin)) {
    response.headers.emplace_back("access-control-allow-methods", "*");
    response.headers.emplace_back("access-control-allow-headers", "*");
  }
  return response;
}

}  // namespace zentrix::daemon
