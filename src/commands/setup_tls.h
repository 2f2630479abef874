#pragma once

// The TLS step: a local CA and a certificate for the server's address, the nginx server
// block for HTTPS and the staff-PC script that trusts the CA. Without mkcert (or when it
// fails) the step fails, saying that TLS was skipped and why; the wizard goes on past it.

#include <expected>
#include <string>
#include <vector>

#include "commands/setup_steps.h"

namespace zentrix::commands {

// `mkcert_candidates` replaces the commands tried for mkcert.
[[nodiscard]] StepResult setup_tls();
[[nodiscard]] StepResult setup_tls(const std::vector<std::string>& mkcert_candidates);

// The texts the step writes, for the configured server address (the page shows them).
// The script needs the CA the step made, for the fingerprint it checks.
[[nodiscard]] std::expected<std::string, std::string> generate_nginx_https_config();
[[nodiscard]] std::expected<std::string, std::string> generate_client_setup_script();

}  // namespace zentrix::commands
