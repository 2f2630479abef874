#pragma once

// One page command run through the real dispatcher and command table in this process:
// the call's answer and the events it sent, in order. The dispatcher and its threads end
// before the call returns, so a test may enter a network namespace afterwards.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui_commands/contract.h"

namespace zentrix::mdns {
struct MdnsHandle;
}

namespace zentrix::test {

struct CommandRun {
  gui_commands::CommandAnswer answer;
  std::vector<std::string> events;  // "<event> <json>"
};

CommandRun run_command(std::string_view name, std::string_view args_json = "{}");
// The same with the commands' boot host given (a task file of the test's own).
CommandRun run_command(const platform::BootHost& boot_host, std::string_view name, std::string_view args_json = "{}");

// The same with the GUI's mDNS handle given (one the test started); the others give each
// call a handle of its own that is never started.
CommandRun run_command(std::shared_ptr<mdns::MdnsHandle> mdns, std::string_view name,
                       std::string_view args_json = "{}");

// The answer alone: "ok <json>" or "error <json string>", as the command driver prints it.
std::string command_answer(std::string_view name, std::string_view args_json = "{}");
std::string command_answer(const platform::BootHost& boot_host, std::string_view name,
                           std::string_view args_json = "{}");

// An error answer as command_answer gives it: "error <text as a JSON string>".
std::string error_of(std::string_view text);

// The invalid-arguments answer of `key` for `command`, as command_answer gives it.
std::string invalid_args_answer(std::string_view key, std::string_view command, std::string_view message);

// A dispatcher that stays for the test's scope: several calls, and the events that keep
// coming after a call has answered (a live tail). Answers and events are kept in one list
// in the order the page would get them: "answer ok <json>" or "answer error <json>" for
// an answer, "<event> <json>" for an event.
class CommandSession {
 public:
  CommandSession();
  ~CommandSession();
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  // Dispatches one call and waits for its answer: "ok <json>" or "error <json string>".
  std::string call(std::string_view name, std::string_view args_json = "{}");
  std::vector<std::string> log() const;
  // Waits (up to `timeout`) until `done` holds for the list; returns its last value.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zentrix::test
