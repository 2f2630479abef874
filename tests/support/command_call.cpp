#include "support/command_call.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "gui_commands/dispatcher.h"
#include "mdns/mdns.h"

namespace zentrix::test {

namespace {

class EventList : public gui_commands::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + payload_json);
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

CommandRun run_with(const platform::BootHost& boot_host, std::shared_ptr<mdns::MdnsHandle> mdns,
                    std::string_view name, std::string_view args_json) {
  auto sink = std::make_shared<EventList>();
  gui_commands::CommandContext context{
      .events = sink, .request_exit = {}, .boot_host = boot_host, .mdns = std::move(mdns)};
  CommandRun run;
  int replies = 0;
  {
    gui_commands::Dispatcher dispatcher(context);
    const bool known = dispatcher.dispatch(name, nlohmann::ordered_json::parse(args_json),
                                           [&](gui_commands::CommandAnswer answer) {
                                             run.answer = std::move(answer);
                                             ++replies;
                                           });
    EXPECT_TRUE(known) << name;
  }
  EXPECT_EQ(replies, 1) << name;
  run.events = std::move(sink->events);
  return run;
}

}  // namespace

CommandRun run_command(std::string_view name, std::string_view args_json) {
  return run_command(platform::current_boot_host(), name, args_json);
}

CommandRun run_command(const platform::BootHost& boot_host, std::string_view name, std::string_view args_json) {
  return run_with(boot_host, std::make_shared<mdns::MdnsHandle>(), name, args_json);
}

CommandRun run_command(std::shared_ptr<mdns::MdnsHandle> mdns, std::string_view name, std::string_view args_json) {
  return run_with(platform::current_boot_host(), std::move(mdns), name, args_json);
}

std::string command_answer(std::string_view name, std::string_view args_json) {
  return command_answer(platform::current_boot_host(), name, args_json);
}

std::string command_answer(const platform::BootHost& boot_host, std::string_view name, std::string_view args_json) {
  auto run = run_command(boot_host, name, args_json);
  return (run.answer.ok ? "ok " : "error ") + run.answer.json;
}

std::string error_of(std::string_view text) { return "error " + nlohmann::json(std::string(text)).dump(); }

std::string invalid_args_answer(std::string_view key, std::string_view command, std::string_view message) {
  return error_of(gui_commands::invalid_args_text(key, command, message));
}

}  // namespace zentrix::test
