/*
 * Fetches the hospital's inbox from Firestore: the configuration gives the hospital code, the code
 * gives the parent path, and a client and its token run the query whose documents become messages.
 * The first step that fails ends the call with its error.
 */
#include "base/log.h"
#include "config/store.h"
#include "firestore/client.h"
#include "messaging/inbox.h"

namespace zentrix::messaging {

Result<std::vector<HospitalMessage>> fetch_inbox_messages(std::uint32_t limit) {
  static const auto logger = log::get("messaging");
  auto config = config::load_config();
  if (!config) return fail(config.error());
  if (config->hospital_code.empty()) return fail(AppError::validation("Hospital code not configured."));
  auto parent = firestore::document_path({"hospital", config->hospital_code});
  if (!parent) return fail(parent.error());

  auto client = firestore::connect_firestore(*config);
  if (!client) return fail(client.error());
  auto token = firestore::firestore_bearer_token(*client);
  if (!token) return fail(token.error());
  // "inbox" is looked up under the hospital's own document. The loop below keeps the order of the
  // query and does not sort again.
  auto docs = firestore::run_ordered_query(*client, *token, *parent, "inbox", "created_at", limit);
  if (!docs) return fail(docs.error());

  std::vector<HospitalMessage> messages;
  messages.reserve(docs->size());
  for (const auto& doc : *docs) {
    auto message = message_from_document(doc);
    if (!message) {
      logger->warn("Skipping malformed inbox message: {}", message.error().to_string());
      continue;
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace zentrix::messaging
