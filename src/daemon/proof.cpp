/*
 * Lets a caller check that the program on a local port is this installation's daemon before
 * relying on it. The caller sends a random nonce; the daemon's handler answers with its pid, base
 * folder, version and an HMAC over these, the nonce and the port, keyed with the API key. The
 * caller recomputes the HMAC through the same proof_mac, so both ends must agree on the message
 * layout. The probe ends as no daemon, a foreign listener with its reason, or a proven daemon.
 */
#include "daemon/proof.h"

#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/utf8.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "net/http_client.h"
#include "os/listening_ports.h"
#include "os/random.h"

namespace zentrix::daemon {

namespace fs = std::filesystem;

namespace {

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Upper-case digits are refused too. The probe's own nonces have 64 digits, well inside the range.
bool is_nonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A new nonce for each probe keeps an answer recorded from an earlier one from matching.
std::string fresh_nonce() {
  std::array<std::byte, 32> bytes{};
  os::secure_random_bytes(bytes);
  return hex({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Whether two texts name the same folder (through links too), or are the same text.
bool same_base(const fs::path& stated, const fs::path& ours) {
  std::error_code ec;
  // This fails when a folder does not exist; the comparison of normalised absolute paths then
  // decides, so "/a/b/../c" still equals "/a/c".
  if (fs::equivalent(stated, ours, ec) && !ec) return true;
  return fs::absolute(stated, ec).lexically_normal() == fs::absolute(ours, ec).lexically_normal();
}

ForeignListener foreign(std::uint16_t port, std::string_view why) {
  return {fmt::format("Another program holds port {} ({}): it is not this installation's daemon, and was sent nothing",
                      port, why)};
}

}  // namespace

std::string proof_mac(std::string_view api_key, std::string_view nonce, std::string_view base, os::Pid pid,
                      std::string_view version, std::uint16_t port) {
  // The order and the line breaks are part of the protocol: changing either on one side makes
  // every keyed proof fail.
  const std::string message =
      fmt::format("zelv-zentrix daemon\n{}\n{}\n{}\n{}\n{}", nonce, base, pid, version, port);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), api_key.data(), static_cast<int>(api_key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size) == nullptr) {
    // An empty text marks a failed HMAC; the probe must not take it for a valid proof.
    return {};
  }
  return hex({mac.data(), size});
}

ApiResponse api_daemon_proof(const ApiRequest& request, const DaemonApiState& state) {
  const auto nonce = request.header(kNonceHeader);
  if (!nonce || !is_nonce(*nonce)) {
    return text_reply(400, fmt::format("{} must hold 16 to 128 lowercase hex digits", kNonceHeader));
  }
  const std::string base = config::base_dir().string();
  const os::Pid pid = os::current_pid();
  const std::string_view version = ZENTRIX_VERSION;
  // Without a key the proof is an empty string, but the field is still sent, since the probe
  // requires all four.
  return json_reply(base::Json{
      {"pid", pid},
      {"base", base},
      {"version", version},
      {"proof", state.api_key.empty() ? std::string() : proof_mac(state.api_key, *nonce, base, pid, version, state.port)}});
}

// Always answers, so the request need not go on to the pool.
std::optional<ApiResponse> api_daemon_proof_quick(const ApiRequest& request, const DaemonApiState& state) {
  return api_daemon_proof(request, state);
}

DaemonProbe probe_local_daemon(std::uint16_t port, std::string_view api_key, const fs::path& base,
                               std::chrono::milliseconds timeout) {
  // The API key itself is never put in the request, so a foreign listener learns nothing of it
  // beyond the nonce sent.
  const std::string nonce = fresh_nonce();
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, kProofPath);
  request.headers.emplace_back(std::string(kNonceHeader), nonce);
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  auto answer = net::http_request(request);
  // A failed exchange, a timeout included, counts as no daemon; any HTTP answer, even an error
  // status, means that something holds the port.
  if (!answer) return NoDaemon{};
  if (answer->status != 200) {
    return foreign(port, fmt::format("it answers {} to the daemon's proof", net::status_text(answer->status)));
  }
  // With exceptions off, a body that is not JSON gives a discarded value, which the is_object test
  // below turns away.
  const auto reply = nlohmann::json::parse(answer->body, nullptr, false);
  // contains must come first: operator[] on a const object requires the key to exist.
  const auto has = [&](const char* name, auto is) { return reply.contains(name) && (reply[name].*is)(); };
  if (!reply.is_object() || !has("pid", &nlohmann::json::is_number_unsigned) ||
      !has("base", &nlohmann::json::is_string) || !has("version", &nlohmann::json::is_string) ||
      !has("proof", &nlohmann::json::is_string)) {
    return foreign(port, "its answer is not the daemon's proof");
  }
  ProvenDaemon daemon{port, std::string(api_key), reply["pid"].get<os::Pid>(), reply["version"].get<std::string>()};
  // Kept as sent, because the MAC covers this exact text, which may spell the same folder
  // differently from base.
  const auto stated_base = reply["base"].get<std::string>();
  if (!same_base(stated_base, base)) {
    return foreign(port, fmt::format("it says it is the daemon of the base folder {}, not of {}",
                                     base::to_valid_utf8(stated_base), base.string()));
  }
  if (api_key.empty()) {
    // No secret to prove with: the socket's owner stands for it.
    if (!os::port_listeners_trusted(port, base)) return foreign(port, "a program of another user");
    return daemon;
  }
  // The port asked is in the MAC: a daemon listening elsewhere, reached through a relay on
  // this port, does not prove this port.
  const std::string expected = proof_mac(api_key, nonce, stated_base, daemon.pid, daemon.version, port);
  const auto stated = reply["proof"].get<std::string>();
  // The sizes must match before CRYPTO_memcmp, which reads expected.size() bytes from both. The
  // empty test stops a failed HMAC here from matching an empty stated proof.
  if (expected.empty() || stated.size() != expected.size() ||
      CRYPTO_memcmp(stated.data(), expected.data(), expected.size()) != 0) {
    return foreign(port, "it does not prove this installation's API key");
  }
  return daemon;
}

// Takes the port and key from daemon_in_use, since the settings may have changed after the daemon
// started.
DaemonProbe probe_local_daemon(const config::ZentrixConfig& config, std::chrono::milliseconds timeout) {
  const auto daemon = config::daemon_in_use(config);
  return probe_local_daemon(daemon.port, daemon.api_key, config::base_dir(), timeout);
}

// For callers that need only the proven case: no daemon and a foreign listener both become
// nullopt, and the reason is dropped.
std::optional<ProvenDaemon> proven_daemon(const DaemonProbe& probe) {
  if (const auto* daemon = std::get_if<ProvenDaemon>(&probe)) return *daemon;
  return std::nullopt;
}

}  // namespace zentrix::daemon
