#pragma once

// The page's calls of the program's own commands (names without "plugin:"): the command
// dispatcher's answers turned into the bridge's, and the bridge's own text for a name that
// is no command.

#include <string>
#include <string_view>

#include "gui/gtk/bridge.h"

namespace zentrix::gui_commands {
class Dispatcher;
}

namespace zentrix::gui {

// "Command {name} not found"
[[nodiscard]] std::string unknown_command_text(std::string_view name);

// Routes to `dispatcher`, which must outlive the router.
[[nodiscard]] gtk::BridgeRouter route_to_dispatcher(gui_commands::Dispatcher& dispatcher);

}  // namespace zentrix::gui
