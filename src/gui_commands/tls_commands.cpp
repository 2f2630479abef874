// The HTTPS page: whether the certificate is in place, and the two texts it shows for the
// configured server address. Nothing here writes a file or runs a program.

#include <chrono>

#include <nlohmann/json.hpp>

#include "commands/setup_tls.h"
#include "config/store.h"
#include "gui_commands/handlers.h"
#include "tls/tls_status.h"

namespace zentrix::gui_commands {

Outcome get_tls_status(Call&) {
  auto config = config::load_config();
  if (!config) return user_error(config.error());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return encode(tls::tls_status_to_json(tls::tls_status(*config, now)));
}

Outcome generate_nginx_https_config(Call&) { return encode_text_result(commands::generate_nginx_https_config()); }

Outcome generate_client_setup_script(Call&) { return encode_text_result(commands::generate_client_setup_script()); }

}  // namespace zentrix::gui_commands
