/*
 * Runs page commands in-process and turns their answers and events into text a test can compare.
 * One path builds a dispatcher for a single call and tears it down before returning; the other,
 * the session, keeps a dispatcher and collects answers and events in one list. Both parse the
 * arguments as JSON and fail the test when the command name is unknown. The lists are guarded by a
 * mutex, since events can arrive while the test's thread is doing something else.
 */
#include "support/command_call.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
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
    // The inner scope ends the dispatcher before the results are read, so the reply count and the
    // event list need no lock below.
    gui_commands::Dispatcher dispatcher(context);
    // Malformed argument text throws here, before the command is dispatched.
    const bool known = dispatcher.dispatch(name, nlohmann::ordered_json::parse(args_json),
                                           [&](gui_commands::CommandAnswer answer) {
                                             run.answer = std::move(answer);
                                             ++replies;
                                           });
    EXPECT_TRUE(known) << name;
  }
  // Zero means the callback was not run, two or more that a command answered repeatedly; the last
  // answer is then the one kept.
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

// The sink and the log in one object. The context holds a shared pointer back to it, a cycle that
// the session's destructor breaks.
struct CommandSession::State : gui_commands::EventSink {
  void emit(std::string_view event, std::string payload_json) override { add(std::string(event) + " " + payload_json); }
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
    // Notified after the lock is released, so a woken waiter does not block on it at once.
    changed.notify_all();
  }
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
  gui_commands::CommandContext context;
  std::unique_ptr<gui_commands::Dispatcher> dispatcher;
};

CommandSession::CommandSession() : state_(std::make_shared<State>()) {
  state_->context = gui_commands::CommandContext{
      .events = state_, .request_exit = {}, .boot_host = platform::current_boot_host()};
  state_->dispatcher = std::make_unique<gui_commands::Dispatcher>(state_->context);
}

CommandSession::~CommandSession() {
  // The dispatcher goes first, while the context still holds the sink it emits to.
  state_->dispatcher.reset();
  // The context's sink is the state itself: let go of it, or neither is ever freed.
  state_->context.events.reset();
}

std::string CommandSession::call(std::string_view name, std::string_view args_json) {
  std::promise<std::string> answered;
  auto answer = answered.get_future();
  // The callback refers to the promise on this stack frame, which stays valid because the call
  // blocks below until the answer is set.
  const bool known = state_->dispatcher->dispatch(name, nlohmann::ordered_json::parse(args_json),
                                                  [&, state = state_.get()](gui_commands::CommandAnswer a) {
                                                    std::string text = (a.ok ? "ok " : "error ") + a.json;
                                                    // Logged before the promise is set, so once this
                                                    // call returns the log already holds its answer.
                                                    state->add("answer " + text);
                                                    answered.set_value(std::move(text));
                                                  });
  EXPECT_TRUE(known) << name;
  // With no command to answer, waiting on the future would block forever.
  if (!known) return "unknown";
  return answer.get();
}

std::vector<std::string> CommandSession::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

// The condition is checked before the first wait, so entries already in the list count. It runs
// with the mutex held: calling log() on the same session from inside it would deadlock.
bool CommandSession::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->entries); });
}

// The JSON dump adds the quotes and escapes: the text no file becomes error "no file".
std::string error_of(std::string_view text) { return "error " + nlohmann::json(std::string(text)).dump(); }

std::string invalid_args_answer(std::string_view key, std::string_view command, std::string_view message) {
  return error_of(gui_commands::invalid_args_text(key, command, message));
}

}  // namespace zentrix::test
