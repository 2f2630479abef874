#pragma once

// The hospital's message inbox in the cloud record (hospital/{code}/inbox): notices,
// alerts, configuration files, certificates, a new service-account key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_reader.h"
#include "error/app_error.h"
#include "firestore/value.h"

namespace zentrix::messaging {

enum class MessageType { SaKey, ConfigUpdate, Alert, Info, File };
enum class MessagePriority { Low, Normal, High, Critical };

struct MessageAttachment {
  std::string filename;
  std::string file_url;  // gs://bucket/object
  std::optional<std::int64_t> file_size;
  std::optional<std::string> mime_type;

  friend bool operator==(const MessageAttachment&, const MessageAttachment&) = default;
};

struct HospitalMessage {
  std::string id;
  MessageType message_type = MessageType::Info;
  MessagePriority priority = MessagePriority::Normal;
  std::string subject;
  std::optional<std::string> body;
  std::vector<MessageAttachment> attachments;
  bool read = false;
  std::string created_at;
  std::optional<std::string> created_by;

  friend bool operator==(const HospitalMessage&, const HospitalMessage&) = default;
};

// "sa_key", "config_update", "alert", "info", "file".
[[nodiscard]] std::string_view message_type_text(MessageType type);
// The variant's name for log lines: "SaKey", "ConfigUpdate", ...
[[nodiscard]] std::string_view message_type_debug(MessageType type);
[[nodiscard]] std::string_view message_priority_text(MessagePriority priority);
// Exact, case-sensitive; anything else is Info / Normal.
[[nodiscard]] MessageType message_type_from_text(std::string_view text);
[[nodiscard]] MessagePriority message_priority_from_text(std::string_view text);

[[nodiscard]] base::Json message_attachment_to_json(const MessageAttachment& attachment);
[[nodiscard]] base::Json hospital_message_to_json(const HospitalMessage& message);

// Reads a message leniently: a field that is missing or of the wrong form takes its default.
[[nodiscard]] Result<HospitalMessage> message_from_document(const firestore::FirestoreDocument& doc);

// The newest `limit` messages, newest first. Fails with Validation "Hospital code not
// configured." before any network access when no hospital code is set.
[[nodiscard]] Result<std::vector<HospitalMessage>> fetch_inbox_messages(std::uint32_t limit);

}  // namespace zentrix::messaging
