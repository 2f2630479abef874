/*
 * Answers a command with an error text built from its name.
 */
#include "gui_commands/handlers.h"

namespace zentrix::gui_commands {

Outcome not_yet_available(Call& call) { return std::unexpected(not_available_text(call.command())); }

}  // namespace zentrix::gui_commands
