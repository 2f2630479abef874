// The remote shell from the page: the allowed programs, the audit trail and running one
// diagnostic command. Failures answer the error's display text ("Validation failed: ..."),
// which names the refused part of the command.

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "gui_commands/handlers.h"
#include "remote_shell/remote_shell.h"
#include "remote_shell/shell_audit.h"
#include "remote_shell/shell_policy.h"

namespace zentrix::gui_commands {

Outcome get_allowed_shell_commands(Call&) { return encode(Json(remote_shell::allowed_shell_command_prefixes())); }

Outcome get_shell_audit_log(Call&) {
  auto entries = remote_shell::read_shell_audit_entries();
  if (!entries) return display_error(entries.error());
  Json out = Json::array();
  for (const auto& entry : *entries) out.push_back(remote_shell::shell_audit_entry_to_json(entry));
  return encode(out);
}

Outcome execute_shell_command(Call& call) {
  const std::string command = call.text("command");
  // The database admin tool may reach the configured server only; without a readable
  // configuration it reaches none.
  auto config = config::load_config();
  const auto database = config ? remote_shell::database_target(*config) : remote_shell::DatabaseTarget{};
  return encode_result(remote_shell::run_shell_command(command, {}, database), remote_shell::shell_result_to_json);
}

}  // namespace zentrix::gui_commands
