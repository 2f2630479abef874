#pragma once

// For loopback stand-ins of this installation's daemon: the answer the daemon gives to its
// proof route (this process's base folder and id, the key's MAC of the request's nonce),
// so that the program takes the stand-in for its daemon.

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/http_server.h"

namespace zentrix::test {

// The reply to `request` when it asks the proof route; none otherwise.
// With a key, `port` is the port the stand-in listens on, which the proof names.
std::optional<HttpReply> daemon_proof_reply(const HttpExchange& request, std::string_view api_key = {},
                                            std::string_view version = ZENTRIX_VERSION, std::uint16_t port = 0);

}  // namespace zentrix::test
