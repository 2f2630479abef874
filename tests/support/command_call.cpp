#include "support/command_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui_commands/dispatcher.h"

namespace zentrix::test {

gui_commands::CommandAnswer call_command(const gui_commands::CommandContext& context, std::string_view name,
                                         std::string_view args) {
  gui_commands::CommandAnswer answer;
  {
    gui_commands::Dispatcher dispatcher(context);
    const bool known = dispatcher.dispatch(name, nlohmann::ordered_json::parse(args),
                                           [&answer](gui_commands::CommandAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(known) << name;
    // The dispatcher's end waits for the call's answer.
  }
  return answer;
}

gui_commands::CommandAnswer call_command(std::string_view name, std::string_view args) {
  static const gui_commands::CommandContext context;
  return call_command(context, name, args);
}

gui_commands::CommandAnswer ok_answer(std::string json) { return {true, std::move(json)}; }

gui_commands::CommandAnswer error_of(std::string_view text) { return gui_commands::error_answer(text); }

}  // namespace zentrix::test
