/*
 * Turns a page call's JSON arguments into typed values and a handler's outcome into the answer the
 * page gets. A typed reader fetches its value by key and hands it to the strict record reader;
 * failures on either step surface as InvalidArgs, which carries the key but not the command.
 * Events take a separate route, through the sink in the context. Results are encoded to JSON text
 * by the handler, while errors stay plain text until answer_of encodes them.
 */
#include "gui_commands/contract.h"

#include <fmt/format.h>

#include "base/record_reader.h"
#include "commands/logger.h"
#include "commands/result_encoding.h"

namespace zentrix::gui_commands {

namespace {

// One static null, so that value() can return a reference that stays valid when the key is absent.
const Json& null_json() {
  static const Json null;
  return null;
}

// Runs one of the strict reader's value readers on an argument and turns its failure
// into the argument's invalid-arguments failure.
template <class F>
auto read_with(std::string_view key, const Json& value, F&& read) {
  // Declared outside the try because the handler below still needs the document to word the
  // failure.
  const auto doc = base::wrap_json(value);
  try {
    return read(base::Node(doc, doc.root, ""));
  } catch (const base::ReadFailure& failure) {
    throw InvalidArgs{std::string(key), base::format_failure(doc, failure)};
  }
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string unexpected_error_text(std::string_view what) { return fmt::format("Unexpected error: {}", what); }

// The command name is copied, but the arguments and the context are held by pointer, so both must
// outlive the call.
Call::Call(std::string_view command, const Json& args, const CommandContext& context)
    : command_(command), args_(&args), context_(&context) {}

const Json& Call::value(std::string_view key) const {
  if (!args_->is_object()) return null_json();
  const auto it = args_->find(key);
  return it == args_->end() ? null_json() : *it;
}

// A null payload passes the first check and ends as a missing field, whereas an array or a number
// is reported as the wrong type. The optional readers test value() first, so for them such a
// payload simply reads as no value.
const Json& Call::required(std::string_view key) const {
  if (!args_->is_object() && !args_->is_null()) {
    // A payload that is no object holds no key at all.
    const auto doc = base::wrap_json(*args_);
    throw InvalidArgs{std::string(key), fmt::format("invalid type: {}, expected a map",
                                                    base::Node(doc, doc.root, "").describe())};
  }
  const Json& found = value(key);
  if (found.is_null()) throw InvalidArgs{std::string(key), fmt::format("missing field `{}`", key)};
  return found;
}

std::string Call::text(std::string_view key) const {
  return read_with(key, required(key), [](const base::Node& n) { return n.text(); });
}

// Only null or a missing key gives nullopt: a number under the key still throws, through text().
std::optional<std::string> Call::optional_text(std::string_view key) const {
  if (value(key).is_null()) return std::nullopt;
  return text(key);
}

bool Call::boolean(std::string_view key) const {
  return read_with(key, required(key), [](const base::Node& n) { return n.boolean(); });
}

std::optional<bool> Call::optional_boolean(std::string_view key) const {
  if (value(key).is_null()) return std::nullopt;
  return boolean(key);
}

std::uint32_t Call::u32(std::string_view key) const {
  return read_with(key, required(key), [](const base::Node& n) { return n.u32(); });
}

std::optional<std::uint32_t> Call::optional_u32(std::string_view key) const {
  if (value(key).is_null()) return std::nullopt;
  return u32(key);
}

std::uint64_t Call::u64(std::string_view key) const {
  return read_with(key, required(key), [](const base::Node& n) { return n.u64(); });
}

std::optional<std::uint64_t> Call::optional_u64(std::string_view key) const {
  if (value(key).is_null()) return std::nullopt;
  return u64(key);
}

std::int64_t Call::i64(std::string_view key) const {
  return read_with(key, required(key), [](const base::Node& n) { return n.i64(); });
}

std::optional<std::int64_t> Call::optional_i64(std::string_view key) const {
  if (value(key).is_null()) return std::nullopt;
  return read_with(key, value(key), [](const base::Node& n) { return n.i64(); });
}

std::vector<std::string> Call::text_list(std::string_view key) const {
  return read_with(key, required(key), [](const base::Node& n) { return n.text_list(); });
}

namespace {

// Without a sink the event is dropped silently, before any encoding is done.
void emit_to(EventSink* sink, std::string_view command, std::string_view event, const Json& payload) {
  if (sink == nullptr) return;
  auto body = commands::json_body(payload);
  // A payload the writer refuses is not sent half-way; the command's answer still comes.
  if (!body) {
    commands::logger()->warn("Command {}: event {} not sent: {}", command, event, body.error());
    return;
  }
  sink->emit(event, std::move(*body));
}

}  // namespace

void Call::emit(std::string_view event, const Json& payload) const {
  emit_to(context_->events.get(), command_, event, payload);
}

// Captures its own share of the sink and a copy of the command name, not `this`, so the emitter
// still works after the Call is gone.
Call::Emitter Call::lasting_emitter() const {
  return [sink = context_->events, command = command_](std::string_view event, const Json& payload) {
    emit_to(sink.get(), command, event, payload);
  };
}

void Call::after_reply(std::function<void()> hook) { after_reply_.push_back(std::move(hook)); }

// The exchange leaves the list empty, so a second take returns no hooks and none is handed out
// twice.
std::vector<std::function<void()>> Call::take_after_reply_hooks() { return std::exchange(after_reply_, {}); }

Outcome encode(const Json& value) { return commands::json_body(value); }

Outcome encode_null() { return std::string("null"); }

// The text becomes a quoted JSON string: a"b is sent as "a\"b".
Outcome encode_text(std::string_view text) { return encode(Json(std::string(text))); }

std::unexpected<std::string> display_error(const AppError& error) { return std::unexpected(error.to_string()); }

std::unexpected<std::string> user_error(const AppError& error) { return std::unexpected(user_message(error)); }

Outcome encode_status(const Status& status) {
  if (!status) return display_error(status.error());
  return encode_null();
}

Outcome encode_text_result(const std::expected<std::string, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return encode_text(*result);
}

Outcome encode_void_result(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return encode_null();
}

CommandAnswer error_answer(std::string_view text) {
  auto body = commands::json_body(Json(std::string(text)));
  // An error text that is not UTF-8 still answers the call, with its bytes replaced.
  if (!body) body = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return {false, std::move(*body)};
}

// Success text is already JSON and is passed on as it stands; an error is encoded here for the
// first time. So encode_null() gives ok with null, and the error text x gives a failure with "x"
// in quotes. A handler that encoded its own error would have it quoted twice.
CommandAnswer answer_of(const Outcome& outcome) {
  if (outcome) return {true, *outcome};
  return error_answer(outcome.error());
}

}  // namespace zentrix::gui_commands
