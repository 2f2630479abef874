#pragma once

// One page command run in this process through the real dispatcher and command table,
// for tests that set the command's context themselves (a boot host of the test's own).

#include <ostream>
#include <string>
#include <string_view>

#include "gui_commands/contract.h"

namespace zentrix::test {

// Dispatches `name` with the JSON `args` and waits for its answer; an unknown name is a
// test failure (and answers an empty CommandAnswer).
gui_commands::CommandAnswer call_command(const gui_commands::CommandContext& context, std::string_view name,
                                         std::string_view args = "{}");
// The same with an empty context: no events, no boot host.
gui_commands::CommandAnswer call_command(std::string_view name, std::string_view args = "{}");

// What the page receives for a success with this JSON text, and for this error text.
gui_commands::CommandAnswer ok_answer(std::string json);
gui_commands::CommandAnswer error_of(std::string_view text);

}  // namespace zentrix::test

namespace zentrix::gui_commands {

// Failures show the answer as the page would see it.
inline void PrintTo(const CommandAnswer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "error ") << answer.json;
}

}  // namespace zentrix::gui_commands
