/*
 * Builds the JSON reply to the daemon's proof route from this process's own pid and base
 * directory. Other paths get no reply, which leaves them to the caller.
 */
#include "support/daemon_stand_in.h"

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "daemon/proof.h"
#include "os/process.h"

namespace zentrix::test {

std::optional<HttpReply> daemon_proof_reply(const HttpExchange& request, std::string_view api_key,
                                            std::string_view version, std::uint16_t port) {
  if (request.path() != daemon::kProofPath) return std::nullopt;
  const std::string nonce = request.header(daemon::kNonceHeader).value_or("");
  const std::string base = config::base_dir().string();
  const os::Pid pid = os::current_pid();
  // The pid, base and version in the body are the same values the MAC is computed over; the port
  // goes into the MAC alone. Without a key the proof field is an empty string.
  return HttpReply::json(200, nlohmann::json{{"pid", pid},
                                             {"base", base},
                                             {"version", version},
                                             {"proof", api_key.empty() ? std::string()
                                                                       : daemon::proof_mac(api_key, nonce, base, pid,
                                                                                           version, port)}}
                                  .dump());
}

}  // namespace zentrix::test
