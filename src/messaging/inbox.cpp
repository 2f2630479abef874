/*
 * Converts inbox messages between three forms: a Firestore document becomes a HospitalMessage, and
 * a HospitalMessage becomes JSON. Reading goes from message_from_document down to the attachment
 * helpers, and a field that cannot be used falls back to a default instead of failing the message.
 * Type and priority are enums in memory and text outside, translated through constant tables
 * indexed by the enum's value.
 */
#include "messaging/inbox.h"
#include "base/json_write.h"

#include <array>

namespace zentrix::messaging {

using firestore::field;
using firestore::FieldMap;
using firestore::Value;

namespace {

// Indexed by MessageType, so the order must match the enum: "alert" is at 2, as is
// MessageType::Alert. A new enumerator needs an entry at the same place here and in kTypeNames, or
// the lookups read the wrong text or run past the end.
constexpr std::array<std::string_view, 5> kTypeTexts = {"sa_key", "config_update", "alert", "info", "file"};
constexpr std::array<std::string_view, 5> kTypeNames = {"SaKey", "ConfigUpdate", "Alert", "Info", "File"};
// Follows the order of MessagePriority in the same way.
constexpr std::array<std::string_view, 4> kPriorityTexts = {"low", "normal", "high", "critical"};

// For fields where missing and empty mean the same; fields that must tell them apart stay
// optional.
std::string string_or_empty(const FieldMap& fields, std::string_view name) {
  return firestore::opt_string_value(field(fields, name)).value_or("");
}

MessageAttachment attachment_from_fields(const FieldMap& fields) {
  return {
      .filename = string_or_empty(fields, "filename"),
      .file_url = string_or_empty(fields, "file_url"),
      .file_size = firestore::opt_integer_value(field(fields, "file_size")),
      .mime_type = firestore::opt_string_value(field(fields, "mime_type")),
  };
}

// The elements of an arrayValue that are maps, in order; anything malformed gives none.
std::vector<MessageAttachment> attachments_from(const Value* v) {
  std::vector<MessageAttachment> out;
  if (v == nullptr || !v->is_object()) return out;
  const auto array = v->find("arrayValue");
  if (array == v->end() || !array->is_object()) return out;
  const auto values = array->find("values");
  if (values == array->end() || !values->is_array()) return out;
  // Elements that are not maps are skipped, so positions can shift: a map, a string and a map give
  // two attachments.
  for (const auto& element : *values) {
    if (auto fields = firestore::get_map_fields(element)) out.push_back(attachment_from_fields(fields->get()));
  }
  return out;
}

}  // namespace

std::string_view message_type_text(MessageType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }
std::string_view message_type_debug(MessageType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
std::string_view message_priority_text(MessagePriority priority) {
  return kPriorityTexts[static_cast<std::size_t>(priority)];
}

MessageType message_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == text) return static_cast<MessageType>(i);
  }
  return MessageType::Info;
}

// "normal" needs no test of its own, since it shares the fallback with unknown text.
MessagePriority message_priority_from_text(std::string_view text) {
  if (text == "low") return MessagePriority::Low;
  if (text == "high") return MessagePriority::High;
  if (text == "critical") return MessagePriority::Critical;
  return MessagePriority::Normal;
}

base::Json message_attachment_to_json(const MessageAttachment& a) {
  base::Json j;
  j["filename"] = a.filename;
  j["file_url"] = a.file_url;
  j["file_size"] = base::optional_json(a.file_size);
  j["mime_type"] = base::optional_json(a.mime_type);
  return j;
}

base::Json hospital_message_to_json(const HospitalMessage& m) {
  base::Json j;
  j["id"] = m.id;
  j["message_type"] = message_type_text(m.message_type);
  j["priority"] = message_priority_text(m.priority);
  j["subject"] = m.subject;
  j["body"] = base::optional_json(m.body);
  // Set before the loop so that a message without attachments still carries an empty array under
  // this key.
  j["attachments"] = base::Json::array();
  for (const auto& a : m.attachments) j["attachments"].push_back(message_attachment_to_json(a));
  j["read"] = m.read;
  j["created_at"] = m.created_at;
  j["created_by"] = base::optional_json(m.created_by);
  return j;
}

Result<HospitalMessage> message_from_document(const firestore::FirestoreDocument& doc) {
  const FieldMap& f = doc.fields;
  HospitalMessage m;
  m.id = doc.id();
  // Without this field the struct's default, Info, stays, which is also what unknown text gives.
  if (auto t = firestore::opt_string_value(field(f, "message_type"))) m.message_type = message_type_from_text(*t);
  if (auto p = firestore::opt_string_value(field(f, "priority"))) m.priority = message_priority_from_text(*p);
  m.subject = string_or_empty(f, "subject");
  m.body = firestore::opt_string_value(field(f, "body"));
  m.attachments = attachments_from(field(f, "attachments"));
  m.read = firestore::bool_field_or_false(&f, "read");
  const Value* created = field(f, "created_at");
  // Accepts a real timestamp first, then a plain string taken as written, and ends with an empty
  // string if the field is neither.
  m.created_at = firestore::opt_timestamp_value(created).value_or(firestore::opt_string_value(created).value_or(""));
  m.created_by = firestore::opt_string_value(field(f, "created_by"));
  return m;
}

}  // namespace zentrix::messaging
