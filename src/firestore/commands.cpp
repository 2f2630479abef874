/*
 * Reads a hospital's commands from Firestore and writes their status back. Each operation first
 * builds its path, which checks the ids, then gets a token, then makes one request, so a bad id
 * fails before any traffic. A poller fetches the pending commands, claims one with a write bound
 * to the fetched version, and later records the outcome. The status writes share one builder for
 * fields and mask, and the remaining functions turn a document into a row for display.
 */
#include "firestore/commands.h"

#include <algorithm>

#include "base/time_text.h"

namespace zentrix::firestore {

namespace {

// The fields and mask of a status update, with one "now" for the operation.
std::pair<FieldMap, std::vector<std::string>> status_fields(const std::string& status,
                                                            const std::optional<std::string>& result,
                                                            const std::optional<std::string>& error,
                                                            const std::optional<std::string>& executed_at) {
  FieldMap fields = FieldMap::object();
  // The mask must name exactly the fields that are set. A name without a value would make
  // Firestore delete that field, and a value without its name would not be written. `result` and
  // `error` are therefore added to both together or to neither, and an absent one leaves the
  // stored text untouched.
  std::vector<std::string> paths = {"status", "executed_at"};
  fields["status"] = string_value(status);
  fields["executed_at"] = timestamp_value(executed_at.value_or(now_text()));
  if (result) {
    fields["result"] = string_value(*result);
    paths.emplace_back("result");
  }
  if (error) {
    fields["error"] = string_value(*error);
    paths.emplace_back("error");
  }
  return {std::move(fields), std::move(paths)};
}

}  // namespace

Result<std::vector<FirestoreDocument>> fetch_pending_commands(FirestoreClient& client, const std::string& code) {
  auto parent = document_path({"hospital", code});
  if (!parent) return fail(parent.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  // Ordered here rather than by the query: a query ordered by created_at leaves out the
  // commands without one, which would stay pending for ever instead of being refused.
  auto commands = run_equality_query(client, *token, *parent, "commands", "status", "pending", "");
  if (!commands) return commands;
  // The creation time, or none when the field is missing or is not a timestamp. A created_at
  // written as plain text counts as none here, though command_activity_from_document() does show
  // it.
  const auto created = [](const FirestoreDocument& d) {
    const auto* value = field(d.fields, "created_at");
    const auto text = value && value->is_object() && value->contains("timestampValue") &&
                              (*value)["timestampValue"].is_string()
                          ? std::optional<std::string>((*value)["timestampValue"].get<std::string>())
                          : std::nullopt;
    return text ? base::parse_rfc3339(*text) : std::nullopt;
  };
  // An empty optional sorts before any time, so commands without a readable one come first: 10:05,
  // none, 10:01 becomes none, 10:01, 10:05. The stable sort keeps equal ones in the order the
  // service gave them.
  std::stable_sort(commands->begin(), commands->end(),
                   [&](const FirestoreDocument& a, const FirestoreDocument& b) { return created(a) < created(b); });
  return commands;
}

// Writes whatever state the command is in now, so it suits a caller that already owns the command.
// Where another poller may have changed it, update_command_status_if_unchanged() is the one to
// use.
Status update_command_status(FirestoreClient& client, const std::string& code, const std::string& command_id,
                             const std::string& status, const std::optional<std::string>& result,
                             const std::optional<std::string>& error, const std::optional<std::string>& executed_at) {
  auto path = document_path({"hospital", code, "commands", command_id});
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  auto [fields, paths] = status_fields(status, result, error, executed_at);
  return patch_document(client, *token, *path, fields, paths);
}

// Pass the document as fetched, since its update time is the condition. When two pollers hold the
// same version, the first write changes that time and the second gets false.
Result<bool> take_up_command(FirestoreClient& client, const std::string& code, const FirestoreDocument& command,
                             const std::optional<std::string>& executed_at) {
  return update_command_status_if_unchanged(client, code, command, "executing", std::nullopt, std::nullopt,
                                            executed_at);
}

Result<std::optional<FirestoreDocument>> find_command(FirestoreClient& client, const std::string& code,
                                                      const std::string& command_id) {
  auto path = document_path({"hospital", code, "commands", command_id});
  if (!path) return fail(path.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  return find_document(client, *token, *path);
}

Result<bool> update_command_status_if_unchanged(FirestoreClient& client, const std::string& code,
                                                const FirestoreDocument& command, const std::string& status,
                                                const std::optional<std::string>& result,
                                                const std::optional<std::string>& error,
                                                const std::optional<std::string>& executed_at) {
  auto path = document_path({"hospital", code, "commands", command.id()});
  if (!path) return fail(path.error());
  // Without the fetched version there is nothing to tie the write to. Falling back to a plain
  // patch would let two pollers both believe they had taken the command, so it is an error.
  if (!command.update_time) {
    return fail(AppError::firestore_query("command " + command.id() + " carries no update time to take it up with"));
  }
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  auto [fields, paths] = status_fields(status, result, error, executed_at);
  return patch_document_if_unchanged(client, *token, *path, fields, paths, *command.update_time);
}

CommandActivity command_activity_from_document(const FirestoreDocument& document) {
  const FieldMap& f = document.fields;
  CommandActivity a;
  a.id = document.id();
  a.command_type = opt_string_value(field(f, "type")).value_or("");
  a.status = opt_string_value(field(f, "status")).value_or("");
  // For display only: fetch_pending_commands() matches the stored text "pending", so a command
  // without a status is listed as pending but not fetched to run.
  if (a.status.empty()) a.status = "pending";
  const auto error = opt_string_value(field(f, "error"));
  // An empty error counts as none: error "" with result "done" shows "done".
  a.message = error && !error->empty() ? *error : opt_string_value(field(f, "result")).value_or("");
  const Value* created = field(f, "created_at");
  a.created_at = opt_string_value(created).value_or(opt_timestamp_value(created).value_or(""));
  return a;
}

// Missing values appear as empty texts, not as null or absent keys, so all five keys are present
// in each row.
base::Json command_activity_to_json(const CommandActivity& a) {
  base::Json j = base::Json::object();
  j["id"] = a.id;
  j["command_type"] = a.command_type;
  j["status"] = a.status;
  j["message"] = a.message;
  j["created_at"] = a.created_at;
  return j;
}

// Here the service does the sorting, because `limit` must cut after the order is applied. The
// price is that commands without created_at do not appear, unlike in fetch_pending_commands().
Result<std::vector<FirestoreDocument>> fetch_recent_commands(FirestoreClient& client, const std::string& code,
                                                             std::uint32_t limit) {
  auto parent = document_path({"hospital", code});
  if (!parent) return fail(parent.error());
  auto token = firestore_bearer_token(client);
  if (!token) return fail(token.error());
  return run_ordered_query(client, *token, *parent, "commands", "created_at", limit);
}

}  // namespace zentrix::firestore
