#pragma once

// Whether what answers on the daemon's port is this installation's daemon. Anyone on the
// machine may listen on the port while the daemon is down (a restart, an update, a crash):
// nothing is sent to the listener, and nothing it answers is believed, until it has
// proven itself.
//
// The proof: the caller sends a fresh random nonce; the daemon answers its process id,
// its base folder, its version and, when a key is configured, the HMAC-SHA256 of all of
// these and the port it listens on with the key (so the key never crosses, and a program on
// another port that relays the question to the daemon gets an answer that does not fit). Without a key there is no secret to
// prove with: the listening socket must then belong to root, to the caller's own user or
// to the owner of the base folder (no other user's program), and name the same base
// folder. Two installations on one port thus never take each other's daemon for theirs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "daemon/api.h"
#include "os/process.h"

namespace zentrix::daemon {

inline constexpr std::string_view kProofPath = "/api/daemon/proof";
inline constexpr std::string_view kNonceHeader = "x-zentrix-nonce";

// The MAC the daemon answers: lowercase hex of HMAC-SHA256(key, the fields, one a line),
// the port it listens on last.
[[nodiscard]] std::string proof_mac(std::string_view api_key, std::string_view nonce, std::string_view base,
                                    os::Pid pid, std::string_view version, std::uint16_t port);

// GET /api/daemon/proof: {"pid", "base", "version", "proof"} for the nonce of the request
// header (16 to 128 hex digits; anything else is 400).
ApiResponse api_daemon_proof(const ApiRequest& request, const DaemonApiState& state);
std::optional<ApiResponse> api_daemon_proof_quick(const ApiRequest& request, const DaemonApiState& state);

// This installation's daemon, proven.
struct ProvenDaemon {
  std::uint16_t port = 0;
  std::string api_key;
  os::Pid pid = 0;
  std::string version;
};
// Nothing answers on the port.
struct NoDaemon {};
// Something answers that is not this installation's daemon: "Another program holds port N
// (...): it is not this installation's daemon ...".
struct ForeignListener {
  std::string text;
};
using DaemonProbe = std::variant<NoDaemon, ProvenDaemon, ForeignListener>;

// Asks the listener on 127.0.0.1:`port` to prove it is the daemon of `base` with `api_key`.
[[nodiscard]] DaemonProbe probe_local_daemon(std::uint16_t port, std::string_view api_key,
                                             const std::filesystem::path& base, std::chrono::milliseconds timeout);
// The same for this process's base folder, and the port and key of the daemon running now
// (config::daemon_in_use): a key saved since its start does not make it another program.
[[nodiscard]] DaemonProbe probe_local_daemon(const config::ZentrixConfig& config, std::chrono::milliseconds timeout);

// The proven daemon, else none (nothing answers, or a listener that failed the proof).
[[nodiscard]] std::optional<ProvenDaemon> proven_daemon(const DaemonProbe& probe);

}  // namespace zentrix::daemon
