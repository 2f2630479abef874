/*
 * Checks how commands are looked up, run on the caller's thread or a pool, and answered, using a
 * small table of controllable handlers and, where names, order or inline answers matter, the real
 * table. A call goes in as a name and JSON arguments; its answer and its events end up in one
 * ordered list. Tests of blocked calls point a shared latch pointer at their own latch and reset a
 * start counter before dispatching, so they must not run at the same time in one process. The last
 * tests also start the command driver as a separate program.
 */
#include "gui_commands/dispatcher.h"
#include "gui_commands/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/boot_task.h"
#include "support/program_run.h"
#include "support/test_env.h"

namespace zentrix::gui_commands {
namespace {

using namespace std::chrono_literals;

// What a sink and the replies saw, in order: "event <name> <json>" and "reply <json>".
class Recorder : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    add("event " + std::string(event) + " " + payload_json);
  }
  // The callback keeps a bare pointer to this recorder, which therefore has to outlive each
  // dispatched call. The line is added before the counter goes up, so a test that sees the new
  // count also finds the line.
  Reply reply() {
    return [this](CommandAnswer answer) {
      add(std::string(answer.ok ? "ok " : "error ") + answer.json);
      replies.fetch_add(1);
    };
  }
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so a test can look at it while workers still add lines.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::atomic<int> replies{0};

 private:
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The context shares ownership of the recorder. The recorder must stay the first member, because
// the context's initializer reads it. Tests declare the fixture before the dispatcher, so the
// dispatcher is destroyed first.
struct Fixture {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  CommandContext context{.events = recorder, .request_exit = {}, .boot_host = {}};
};

// Handlers of the test tables. They are plain functions, as the real table's are, so
// what they share lives here.
std::latch* held_gate = nullptr;
// Counts held calls that have begun. Each test that uses them sets it back to 0, as it would
// otherwise carry over from the test before.
std::atomic<int> held_started{0};
std::atomic<bool> body_ran{false};
// Needs no lock: the tests read it only after an inline call, when the writer was the same thread.
std::thread::id handler_thread;

Outcome answer_thread(Call&) {
  handler_thread = std::this_thread::get_id();
  return encode_text("here");
}

// Counts itself before it blocks, so a test that sees the count knows a thread is occupied. The
// gate must be opened before the dispatcher ends, since the dispatcher's end waits for running
// calls. Once open, the latch also lets later callers straight through.
Outcome held(Call&) {
  held_started.fetch_add(1);
  held_gate->wait();
  return encode_null();
}

Outcome quick(Call&) { return encode(Json{{"answered", true}}); }

Outcome throws(Call&) { throw std::runtime_error("boom"); }

Outcome fails(Call&) { return std::unexpected(std::string("Docker not running")); }

// The readers hand back plain values, not errors, so a bad argument has to leave the function from
// inside the reader. That is why body_ran is set only after the last one. An absent optional is
// returned as null.
Outcome reads_arguments(Call& call) {
  auto name = call.text("serviceName");
  auto pid = call.optional_u32("pid");
  auto tail = call.optional_u64("tail");
  auto since = call.optional_i64("since");
  body_ran = true;
  return encode(Json{{"serviceName", name},
                     {"pid", pid ? Json(*pid) : Json()},
                     {"tail", tail ? Json(*tail) : Json()},
                     {"since", since ? Json(*since) : Json()}});
}

Outcome emits(Call& call) {
  call.emit("progress", Json{{"step", 1}});
  call.emit("progress", Json{{"step", 2}});
  // The hook runs after the reply and uses call by reference, so the call object has to live until
  // its hooks are done.
  call.after_reply([&call] { call.emit("log-tail-1", Json{{"after", true}}); });
  return encode_text("done");
}

// Several rows share a handler so that only the row's settings differ: answer_thread runs inline
// and as a task, and held appears with and without OnQuit::Finish. Rows that name no quit rule
// count as Abandon.
const std::array<CommandRow, 9> kTestTable{{
    {"inline_thread", answer_thread, RunOn::Inline},
    {"task_thread", answer_thread, RunOn::Task},
    {"held", held, RunOn::Task},
    {"quick", quick, RunOn::Task},
    {"throws", throws, RunOn::Task},
    {"fails", fails, RunOn::Inline},
    {"reads_arguments", reads_arguments, RunOn::Inline},
    {"emits", emits, RunOn::Task},
    {"held_writing", held, RunOn::Task, OnQuit::Finish},
}};

TEST(GuiDispatcher, NamesMatchByteForByte) {
  Fixture f;
  Dispatcher dispatcher(f.context);
  // Near misses in case, blanks, hyphen and newline, and the empty name. An unknown name is
  // reported by the return value, not through the reply.
  for (const char* name : {"Get_services", "get_services ", " get_services", "get-services", "get_services\n", ""}) {
    EXPECT_FALSE(dispatcher.dispatch(name, Json::object(), f.recorder->reply())) << name;
  }
  EXPECT_TRUE(dispatcher.dispatch("get_services", Json::object(), f.recorder->reply()));
  EXPECT_TRUE(test::wait_until([&] { return f.recorder->replies == 1; }));
}

TEST(GuiDispatcher, InlineCommandsAnswerOnTheCallersThreadBeforeReturning) {
  Fixture f;
  Dispatcher dispatcher(f.context, kTestTable);
  // A plain variable is enough, because the reply runs on this thread before dispatch returns.
  std::thread::id replied_on;
  ASSERT_TRUE(dispatcher.dispatch("inline_thread", Json::object(), [&](CommandAnswer answer) {
    replied_on = std::this_thread::get_id();
    EXPECT_EQ(answer, (CommandAnswer{true, "\"here\""}));
  }));
  EXPECT_EQ(replied_on, std::this_thread::get_id());
  EXPECT_EQ(handler_thread, std::this_thread::get_id());

  // Here the reply comes from another thread, so a promise carries the id across. The wait has a
  // limit, so a lost reply fails the test instead of hanging it.
  std::promise<std::thread::id> task_replied;
  ASSERT_TRUE(dispatcher.dispatch("task_thread", Json::object(),
                                  [&](CommandAnswer) { task_replied.set_value(std::this_thread::get_id()); }));
  auto task_thread = task_replied.get_future();
  ASSERT_EQ(task_thread.wait_for(10s), std::future_status::ready);
  EXPECT_NE(task_thread.get(), std::this_thread::get_id());
}

TEST(GuiDispatcher, TheRealInlineRowsAnswerBeforeReturning) {
  Fixture f;
  Dispatcher dispatcher(f.context);
  // The right answer depends on the user running the tests, so it is asked of the platform first.
  const std::string elevated = platform::process_is_elevated() ? "ok true" : "ok false";
  for (const auto& [name, args, answer] : {std::tuple{"is_elevated", "{}", elevated},
                                           std::tuple{"tail_log_stop", R"({"streamId":"x"})", std::string("ok null")}}) {
    std::vector<std::string> before = f.recorder->seen();
    ASSERT_TRUE(dispatcher.dispatch(name, Json::parse(args), f.recorder->reply()));
    auto after = f.recorder->seen();
    // Looked at straight after dispatch with no waiting: exactly one new line means the answer
    // came before the return.
    ASSERT_EQ(after.size(), before.size() + 1) << name;
    EXPECT_EQ(after.back(), answer);
  }
}

TEST(GuiDispatcher, HeldCallsDoNotHoldUpTheNextOne) {
  Fixture f;
  std::latch gate(1);
  held_gate = &gate;
  held_started = 0;
  // Declared after the gate, so it is destroyed first and no held call can outlive the latch it
  // waits on.
  Dispatcher dispatcher(f.context, kTestTable);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(dispatcher.dispatch("held", Json::object(), f.recorder->reply()));
  ASSERT_TRUE(test::wait_until([] { return held_started == 20; }));
  // All 20 held calls are blocked at this point, so quick can answer only if the default pool
  // allows a 21st thread.
  ASSERT_TRUE(dispatcher.dispatch("quick", Json::object(), f.recorder->reply()));
  ASSERT_TRUE(test::wait_until([&] { return f.recorder->replies == 1; }));
  EXPECT_EQ(f.recorder->seen(), std::vector<std::string>{"ok {\"answered\":true}"});
  gate.count_down();
  // The 20 held calls plus quick make 21 replies.
  EXPECT_TRUE(test::wait_until([&] { return f.recorder->replies == 21; }));
}

TEST(GuiDispatcher, CallsBeyondThePoolWaitTheirTurn) {
  Fixture f;
  std::latch gate(1);
  held_gate = &gate;
  held_started = 0;
  {
    // The last argument limits the pool to two threads, and the two held calls take both.
    Dispatcher dispatcher(f.context, kTestTable, 2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(dispatcher.dispatch("held", Json::object(), f.recorder->reply()));
    ASSERT_TRUE(test::wait_until([] { return held_started == 2; }));
    ASSERT_TRUE(dispatcher.dispatch("quick", Json::object(), f.recorder->reply()));
    // That quick does not run can only be seen by waiting a while. Had a third thread taken it,
    // its reply would be here by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.recorder->replies, 0) << "a third thread was started";
    gate.count_down();
    EXPECT_TRUE(test::wait_until([&] { return f.recorder->replies == 3; }));
  }
  EXPECT_EQ(f.recorder->replies, 3);
}

TEST(GuiDispatcher, EndingTheDispatcherLetsRunningAndQueuedCallsAnswer) {
  Fixture f;
  std::latch gate(1);
  held_gate = &gate;
  held_started = 0;
  // Stands outside the block so that the dispatcher's end does not wait for it, and after the gate
  // so that it is joined before the latch is gone.
  std::jthread opener;
  {
    Dispatcher dispatcher(f.context, kTestTable, 1);
    ASSERT_TRUE(dispatcher.dispatch("held", Json::object(), f.recorder->reply()));
    ASSERT_TRUE(dispatcher.dispatch("quick", Json::object(), f.recorder->reply()));
    // With one thread and held already running, quick is certain to be still in the queue when the
    // block ends.
    ASSERT_TRUE(test::wait_until([] { return held_started == 1; }));
    // Keeps the gate shut for 100 ms, so the dispatcher normally starts to end while one call is
    // blocked and one is queued.
    opener = std::jthread([&] {
      std::this_thread::sleep_for(100ms);
      gate.count_down();
    });
  }
  // No waiting here: both replies must have been made by the time the destructor returned.
  EXPECT_EQ(f.recorder->replies, 2);
}

// Quit asks which calls have not answered and which of them it must let finish; queued
// calls count as well, and each answer is reported.
TEST(GuiDispatcher, UnansweredCallsAreKnownUntilTheyAnswer) {
  Fixture f;
  std::latch gate(1);
  held_gate = &gate;
  held_started = 0;
  std::atomic<int> answered{0};
  Dispatcher dispatcher(f.context, kTestTable, 1);
  dispatcher.on_answered([&] { answered.fetch_add(1); });
  ASSERT_TRUE(dispatcher.dispatch("held", Json::object(), f.recorder->reply()));
  ASSERT_TRUE(test::wait_until([] { return held_started == 1; }));
  ASSERT_TRUE(dispatcher.dispatch("held_writing", Json::object(), f.recorder->reply()));
  // One call is running and one is queued behind it on the single thread, and both count.
  EXPECT_EQ(dispatcher.unanswered_count(), 2u);
  EXPECT_EQ(dispatcher.unanswered(OnQuit::Finish), std::vector<std::string>{"held_writing"});
  EXPECT_EQ(dispatcher.unanswered(OnQuit::Abandon), std::vector<std::string>{"held"});
  // An inline call that ends in an error is reported as answered too, and before dispatch returns,
  // so the count is 1 at once.
  ASSERT_TRUE(dispatcher.dispatch("fails", Json::object(), f.recorder->reply()));
  EXPECT_EQ(answered, 1);
  gate.count_down();
  ASSERT_TRUE(test::wait_until([&] { return answered == 3; }));
  // Read without waiting after the third report, so a call has to leave the unanswered list before
  // its report is made.
  EXPECT_EQ(dispatcher.unanswered_count(), 0u);
  EXPECT_TRUE(dispatcher.unanswered(OnQuit::Finish).empty());
}

TEST(GuiDispatcher, EveryCallIsAnsweredExactlyOnce) {
  Fixture f;
  Dispatcher dispatcher(f.context, kTestTable);
  ASSERT_TRUE(dispatcher.dispatch("throws", Json::object(), f.recorder->reply()));
  ASSERT_TRUE(dispatcher.dispatch("fails", Json::object(), f.recorder->reply()));
  ASSERT_TRUE(test::wait_until([&] { return f.recorder->replies == 2; }));
  // Leaves time for a wrong second reply to turn up before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.recorder->replies, 2);
  auto seen = f.recorder->seen();
  // One call runs on a worker and the other on this thread, so their order is not fixed and the
  // lines are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"error \"Docker not running\"", "error \"Unexpected error: boom\""}));
}

TEST(GuiDispatcher, InvalidArgumentsAnswerBeforeTheBodyRuns) {
  struct Case {
    const char* args;
    const char* answer;
  };
  // The numbers sit just past the limits: 4294967296 is one above the u32 maximum and
  // 9223372036854775808 one above the i64 maximum. One below the i64 minimum fits no integer type,
  // so the JSON parser turns it into a double and the message says floating point.
  const Case cases[] = {
      {R"({})", "invalid args `serviceName` for command `reads_arguments`: missing field `serviceName`"},
      {R"({"serviceName":null})", "invalid args `serviceName` for command `reads_arguments`: missing field `serviceName`"},
      {R"({"service_name":"auth"})", "invalid args `serviceName` for command `reads_arguments`: missing field `serviceName`"},
      {R"({"serviceName":5})",
       "invalid args `serviceName` for command `reads_arguments`: invalid type: integer `5`, expected a string"},
      {R"(["auth"])",
       "invalid args `serviceName` for command `reads_arguments`: invalid type: sequence, expected a map"},
      {R"({"serviceName":"a","pid":-1})",
       "invalid args `pid` for command `reads_arguments`: invalid type: integer `-1`, expected u32"},
      {R"({"serviceName":"a","pid":2.5})",
       "invalid args `pid` for command `reads_arguments`: invalid type: floating point `2.5`, expected u32"},
      {R"({"serviceName":"a","pid":4294967296})",
       "invalid args `pid` for command `reads_arguments`: invalid type: integer `4294967296`, expected u32"},
      {R"({"serviceName":"a","tail":"10"})",
       "invalid args `tail` for command `reads_arguments`: invalid type: string \"10\", expected u64"},
      {R"({"serviceName":"a","since":9223372036854775808})",
       "invalid args `since` for command `reads_arguments`: invalid type: integer `9223372036854775808`, expected i64"},
      {R"({"serviceName":"a","since":-9223372036854775809})",
       "invalid args `since` for command `reads_arguments`: invalid type: floating point `-9.223372036854776e+18`, "
       "expected i64"},
  };
  Fixture f;
  Dispatcher dispatcher(f.context, kTestTable);
  for (const auto& c : cases) {
    // Reset for each case, as an earlier call that got through would leave it true.
    body_ran = false;
    CommandAnswer got;
    ASSERT_TRUE(dispatcher.dispatch("reads_arguments", Json::parse(c.args), [&](CommandAnswer a) { got = a; }));
    // The error is itself a JSON string, so quotes inside it, as around "10", arrive escaped; dump
    // does the same to the expected text.
    EXPECT_EQ(got, (CommandAnswer{false, Json(c.answer).dump()})) << c.args;
    EXPECT_FALSE(body_ran) << c.args;
  }

  // The largest allowed values pass unchanged. For an optional argument null means the same as
  // leaving it out, while for the required name it counted as missing.
  CommandAnswer got;
  ASSERT_TRUE(dispatcher.dispatch("reads_arguments",
                                  Json::parse(R"({"serviceName":"a","pid":4294967295,"tail":null,"since":-5})"),
                                  [&](CommandAnswer a) { got = a; }));
  EXPECT_EQ(got.json, R"({"serviceName":"a","pid":4294967295,"tail":null,"since":-5})");
  ASSERT_TRUE(dispatcher.dispatch("reads_arguments", Json::parse(R"({"serviceName":"a","since":9223372036854775807})"),
                                  [&](CommandAnswer a) { got = a; }));
  EXPECT_EQ(got.json, R"({"serviceName":"a","pid":null,"tail":null,"since":9223372036854775807})");
}

TEST(GuiDispatcher, EventsComeBeforeTheReplyAndHooksAfterIt) {
  Fixture f;
  Dispatcher dispatcher(f.context, kTestTable);
  ASSERT_TRUE(dispatcher.dispatch("emits", Json::object(), f.recorder->reply()));
  // Waits for four lines and not for the reply, because the hook's event comes after the reply and
  // could still be on its way.
  ASSERT_TRUE(test::wait_until([&] { return f.recorder->seen().size() == 4; }));
  EXPECT_EQ(f.recorder->seen(), (std::vector<std::string>{
                                    R"(event progress {"step":1})",
                                    R"(event progress {"step":2})",
                                    R"(ok "done")",
                                    R"(event log-tail-1 {"after":true})",
                                }));
}

TEST(GuiDispatcher, TheTableHoldsTheCommandSetInOrder) {
  // The golden text has one line per command, its name and then inline or task. Adding, removing
  // or moving a command, or changing where it runs, means changing that file; a different number
  // of commands also changes the count below.
  std::string expected = test::read_text(test::source_dir() / "gui_commands/command_table.golden");
  std::string listed;
  for (const auto& row : command_table()) {
    listed += std::string(row.name) + (row.run_on == RunOn::Inline ? " inline\n" : " task\n");
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(command_table().size(), 132u);

  // The driver is a program of its own, so its list is compared with the same text.
  auto run = test::run_command_driver({"--list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

TEST(GuiDispatcher, DriverRunsOneCallThroughTheDispatcher) {
  // The exit code tells the outcomes apart: 2 for an unknown name, 0 for an ok answer, 1 for an
  // error answer.
  auto unknown = test::run_command_driver({"get-services"});
  EXPECT_EQ(unknown.exit_code, 2) << unknown.err;
  EXPECT_EQ(unknown.out, "unknown\n");

  auto stopped = test::run_command_driver({"tail_log_stop", R"({"streamId":"none"})"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "ok null\n");

  // With no arguments given, the answer is the one an empty object would get: the field is
  // missing.
  auto invalid = test::run_command_driver({"tail_log_stop"});
  EXPECT_EQ(invalid.exit_code, 1) << invalid.err;
  EXPECT_EQ(invalid.out, "error \"invalid args `streamId` for command `tail_log_stop`: missing field `streamId`\"\n");
}

}  // namespace
}  // namespace zentrix::gui_commands
