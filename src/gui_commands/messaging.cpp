// The hospital's inbox from the page: the newest messages, the unread count, marking one
// read, fetching an attachment and the two actions on a fetched file. Failures answer
// the short text a person sees.

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "firestore/client.h"
#include "gui_commands/handlers.h"
#include "messaging/attachment.h"
#include "messaging/file_action.h"
#include "messaging/inbox.h"

namespace zentrix::gui_commands {

namespace {

constexpr std::uint32_t kInboxLimit = 100;

Outcome file_action(const Result<messaging::FileActionResult>& result) {
  if (!result) return user_error(result.error());
  return encode(messaging::file_action_result_to_json(*result));
}

Status mark_read(const std::string& message_id) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  if (config->hospital_code.empty()) return fail(AppError::validation("Hospital code not configured."));
  // The id becomes one segment of the document's path; anything else is refused before
  // a client or a request is made.
  auto path = firestore::document_path({"hospital", config->hospital_code, "inbox", message_id});
  if (!path) return fail(path.error());
  auto client = firestore::connect_firestore(*config);
  if (!client) return fail(client.error());
  auto token = firestore::firestore_bearer_token(*client);
  if (!token) return fail(token.error());
  firestore::FieldMap fields = firestore::FieldMap::object();
  fields["read"] = firestore::bool_value(true);
  return firestore::patch_document(*client, *token, *path, fields, {"read"});
}

}  // namespace

Outcome get_messages(Call&) {
  auto messages = messaging::fetch_inbox_messages(kInboxLimit);
  if (!messages) return user_error(messages.error());
  Json out = Json::array();
  for (const auto& message : *messages) out.push_back(messaging::hospital_message_to_json(message));
  return encode(out);
}

Outcome get_unread_count(Call&) {
  auto messages = messaging::fetch_inbox_messages(kInboxLimit);
  if (!messages) return user_error(messages.error());
  const auto unread = std::count_if(messages->begin(), messages->end(), [](const auto& m) { return !m.read; });
  return encode(Json(static_cast<std::uint32_t>(unread)));
}

Outcome mark_message_read(Call& call) {
  const std::string id = call.text("messageId");
  if (auto marked = mark_read(id); !marked) return user_error(marked.error());
  return encode_null();
}

Outcome download_attachment(Call& call) {
  const std::string id = call.text("messageId");
  const std::uint32_t index = call.u32("attachmentIndex");
  const std::string url = call.text("fileUrl");
  auto downloaded = messaging::download_attachment(id, index, url);
  if (!downloaded) return user_error(downloaded.error());
  return encode(messaging::download_result_to_json(*downloaded));
}

Outcome apply_config_file(Call& call) { return file_action(messaging::apply_config_file(call.text("filePath"))); }

Outcome install_certificate(Call& call) { return file_action(messaging::install_certificate(call.text("filePath"))); }

}  // namespace zentrix::gui_commands
