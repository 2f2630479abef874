#pragma once

// What every GUI command follows. The page calls a command by name with a JSON object of
// camelCase arguments and gets one answer: the result's JSON, or one error text sent as a
// JSON string. A handler reads all of its arguments first (a missing or ill-typed one
// ends the call with the invalid-arguments text before anything runs), then calls its
// operation, then encodes the result.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "error/app_error.h"
#include "platform/boot_task.h"

namespace zentrix::mdns {
struct MdnsHandle;
}

namespace zentrix::gui_commands {

using base::Json;

// One call's answer as the page receives it.
struct CommandAnswer {
  bool ok = false;
  std::string json;  // the result's JSON text; on failure the error text as a JSON string
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// Answers the page's call; the dispatcher calls it exactly once per call, from the
// delivering thread (inline commands) or from a pool thread.
using Reply = std::function<void(CommandAnswer)>;

// Events to the page ("log-tail-<id>", progress events). Called from any thread. A call's
// events and its reply are sent from the same thread, so a sink that hands both to the
// page in the order it receives them keeps a call's events before its reply.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// What the face that runs the commands gives them besides the page's arguments. It
// outlives the dispatcher that holds it.
struct CommandContext {
  std::shared_ptr<EventSink> events;
  // Asks the face to end with this exit code (the elevated relaunch); may be empty.
  std::function<void(int code)> request_exit;
  // Where the daemon's boot task lives and which executable it runs.
  platform::BootHost boot_host;
  // The process's one multicast DNS advertisement, shared with the face's start-up code
  // that starts it; none reads as "not advertising".
  std::shared_ptr<mdns::MdnsHandle> mdns;
};

// A handler's result: the JSON text of its result, or its error text.
using Outcome = std::expected<std::string, std::string>;

// The invalid-arguments failure of one key; thrown by the readers below and answered by
// the dispatcher, never seen outside this module.
struct InvalidArgs {
  std::string key;
  std::string message;
};

// "invalid args `{key}` for command `{command}`: {message}"
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view message);
// "Unexpected error: {what}", the answer of a handler that threw.
[[nodiscard]] std::string unexpected_error_text(std::string_view what);

// One call as a handler sees it: its arguments, the context and the page's events.
class Call {
 public:
  Call(std::string_view command, const Json& args, const CommandContext& context);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  [[nodiscard]] std::string_view command() const { return command_; }
  [[nodiscard]] const CommandContext& context() const { return *context_; }

  // Argument readers, by camelCase key. Null is the same as a missing key. A required
  // key that is missing, or a value of the wrong type or range, throws InvalidArgs.
  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] std::optional<bool> optional_boolean(std::string_view key) const;
  [[nodiscard]] std::uint32_t u32(std::string_view key) const;
  [[nodiscard]] std::optional<std::uint32_t> optional_u32(std::string_view key) const;
  [[nodiscard]] std::uint64_t u64(std::string_view key) const;
  [[nodiscard]] std::optional<std::uint64_t> optional_u64(std::string_view key) const;
  [[nodiscard]] std::int64_t i64(std::string_view key) const;
  [[nodiscard]] std::optional<std::int64_t> optional_i64(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> text_list(std::string_view key) const;

  // A record by its own JSON reader (config::performance_from_json, ...); the reader's
  // message becomes the invalid-arguments text.
  template <class R>
  [[nodiscard]] R record(std::string_view key, base::ReadResult<R> (*from_json)(const Json&)) const {
    auto read = from_json(required(key));
    if (!read) throw InvalidArgs{std::string(key), std::move(read.error())};
    return std::move(*read);
  }

  // Sends an event to the page now.
  void emit(std::string_view event, const Json& payload) const;
  // Sends events to the page from work that outlives the call (a live tail); callable
  // from any thread for as long as the face's event sink lives.
  using Emitter = std::function<void(std::string_view event, const Json& payload)>;
  [[nodiscard]] Emitter lasting_emitter() const;
  // Runs `hook` on this call's thread right after its reply has been sent: a tail's
  // first lines must reach the page after the stream id it listens for.
  void after_reply(std::function<void()> hook);
  [[nodiscard]] std::vector<std::function<void()>> take_after_reply_hooks();

 private:
  // The key's value; null when the key is missing (or the payload is no object).
  [[nodiscard]] const Json& value(std::string_view key) const;
  [[nodiscard]] const Json& required(std::string_view key) const;

  std::string command_;
  const Json* args_;
  const CommandContext* context_;
  std::vector<std::function<void()>> after_reply_;
};

// Result encoding. A value the JSON writer refuses (a text that is not UTF-8) answers
// the writer's error.
[[nodiscard]] Outcome encode(const Json& value);
[[nodiscard]] Outcome encode_null();
[[nodiscard]] Outcome encode_text(std::string_view text);

// Error answers: the error's display text ("Docker error: ..."), or the short text a
// person sees (user_message).
[[nodiscard]] std::unexpected<std::string> display_error(const AppError& error);
[[nodiscard]] std::unexpected<std::string> user_error(const AppError& error);

// Encodes an operation's Result<T> with `to_json`, its error as display text.
template <class T, class ToJson>
[[nodiscard]] Outcome encode_result(const Result<T>& result, ToJson&& to_json) {
  if (!result) return display_error(result.error());
  return encode(to_json(*result));
}
[[nodiscard]] Outcome encode_status(const Status& status);
// An operation that answers a text or fails with its own text: the text as a JSON
// string, or the failure unchanged.
[[nodiscard]] Outcome encode_text_result(const std::expected<std::string, std::string>& result);
// An operation that answers nothing or fails with its own text (a setup step): null, or
// the failure unchanged.
[[nodiscard]] Outcome encode_void_result(const std::expected<void, std::string>& result);

// The answer the page receives for an outcome.
[[nodiscard]] CommandAnswer answer_of(const Outcome& outcome);
[[nodiscard]] CommandAnswer error_answer(std::string_view text);

}  // namespace zentrix::gui_commands
