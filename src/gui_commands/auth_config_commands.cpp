// The auth service's configuration table, changed only through the auth service itself.
// Every failure is the auth module's own text.

#include <nlohmann/json.hpp>

#include "auth_config/auth_config.h"
#include "gui_commands/handlers.h"
#include "gui_commands/json_list.h"

namespace zentrix::gui_commands {

namespace {

Outcome done_or_text(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return encode_null();
}

}  // namespace

Outcome auth_config_list(Call&) {
  auto entries = auth_config::auth_config_list();
  if (!entries) return std::unexpected(entries.error());
  return encode(json_array(*entries, auth_config::auth_config_entry_to_json));
}

Outcome auth_config_update(Call& call) {
  const auto key = call.text("key");
  const auto value = call.text("value");
  const auto config_type = call.optional_text("configType");
  const auto category = call.optional_text("category");
  return done_or_text(auth_config::auth_config_update(key, value, config_type, category));
}

Outcome auth_config_delete(Call& call) {
  const auto key = call.text("key");
  return done_or_text(auth_config::auth_config_delete(key));
}

}  // namespace zentrix::gui_commands
