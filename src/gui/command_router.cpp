/*
 * Wraps the dispatcher as a bridge router: the arguments are parsed, the command is dispatched,
 * and its result or error goes to the page's reply.
 */
#include "gui/command_router.h"

#include <nlohmann/json.hpp>

#include "gui_commands/dispatcher.h"

namespace zentrix::gui {

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

gtk::BridgeRouter route_to_dispatcher(gui_commands::Dispatcher& dispatcher) {
  return [&dispatcher](std::string name, std::string args, gtk::BridgeReply reply) {
    auto json = base::Json::parse(args, nullptr, false);
    // Unreadable arguments become {}, and the command is still dispatched with them.
    if (json.is_discarded()) json = base::Json::object();
    const bool known = dispatcher.dispatch(name, std::move(json), [reply](gui_commands::CommandAnswer answer) {
      if (answer.ok) return reply({true, std::move(answer.json)});
      // The dispatcher sends an error as a JSON string; the page gets the text itself.
      const auto text = base::Json::parse(answer.json, nullptr, false);
      reply({false, text.is_string() ? text.get<std::string>() : answer.json});
    });
    // The callback above answers known commands; an unknown one is answered here, so that the
    // page's promise still settles.
    if (!known) reply({false, unknown_command_text(name)});
  };
}

}  // namespace zentrix::gui
