/*
 * Checks how one Firestore document becomes a HospitalMessage and how that message is written as
 * JSON, with no cloud involved. Each test writes the document's fields as raw JSON; doc wraps them
 * in a named document and parses it, and convert passes the result to message_from_document. The
 * tests then compare the fields or the dumped JSON, whose key order counts because it is compared
 * as text.
 */
#include "messaging/inbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace zentrix::messaging {
namespace {

// The id becomes the last segment of the document name, which is where the message's id comes
// from. A parse failure is recorded and an empty document returned, so the caller goes on without
// dereferencing an error.
firestore::FirestoreDocument doc(const std::string& fields_json, const std::string& id = "m1") {
  auto d = firestore::parse_document(R"({"name":"projects/p/databases/(default)/documents/hospital/H1/inbox/)" + id +
                                     R"(","fields":)" + fields_json + "}");
  EXPECT_TRUE(d) << d.error();
  return d ? *d : firestore::FirestoreDocument{};
}

// Fails the test if no message results, but still returns a default one so that the caller's
// checks can run.
HospitalMessage convert(const std::string& fields_json) {
  auto m = message_from_document(doc(fields_json));
  EXPECT_TRUE(m);
  return m ? *m : HospitalMessage{};
}

TEST(InboxMessage, OnlyASubjectTakesEveryDefault) {
  const auto m = convert(R"({"subject":{"stringValue":"Hello"}})");
  // Absent body and created_by come out as null, while an absent created_at is an empty string.
  EXPECT_EQ(hospital_message_to_json(m).dump(),
            R"({"id":"m1","message_type":"info","priority":"normal","subject":"Hello","body":null,)"
            R"("attachments":[],"read":false,"created_at":"","created_by":null})");
}

TEST(InboxMessage, FullDocument) {
  // Integers are written as strings, as Firestore's REST format does for 64-bit values, so
  // file_size has to be parsed from text.
  const auto m = convert(R"({
    "message_type":{"stringValue":"config_update"}, "priority":{"stringValue":"critical"},
    "subject":{"stringValue":"New config"}, "body":{"stringValue":"apply it"},
    "read":{"booleanValue":true}, "created_at":{"timestampValue":"2026-03-04T10:15:00Z"},
    "created_by":{"stringValue":"ops@hospital"},
    "attachments":{"arrayValue":{"values":[
      {"mapValue":{"fields":{"filename":{"stringValue":"config.json"},"file_url":{"stringValue":"gs://b/o/config.json"},
                             "file_size":{"integerValue":"1048576"},"mime_type":{"stringValue":"application/json"}}}},
      {"stringValue":"not a map"},
      {"mapValue":{"fields":{"filename":{"stringValue":"cert.pem"},"file_size":{"integerValue":"lots"}}}}
    ]}}})");
  EXPECT_EQ(m.message_type, MessageType::ConfigUpdate);
  EXPECT_EQ(message_type_debug(m.message_type), "ConfigUpdate");
  EXPECT_EQ(m.priority, MessagePriority::Critical);
  EXPECT_EQ(m.body, "apply it");
  EXPECT_TRUE(m.read);
  EXPECT_EQ(m.created_at, "2026-03-04T10:15:00Z");
  EXPECT_EQ(m.created_by, "ops@hospital");
  ASSERT_EQ(m.attachments.size(), 2u);  // the plain string is skipped
  EXPECT_EQ(m.attachments[0],
            (MessageAttachment{"config.json", "gs://b/o/config.json", 1048576, "application/json"}));
  // The size "lots" is not a number, so only that field is left empty and the attachment stays. A
  // missing file_url becomes an empty string, a missing mime_type nullopt.
  EXPECT_EQ(m.attachments[1], (MessageAttachment{"cert.pem", "", std::nullopt, std::nullopt}));
  EXPECT_EQ(message_attachment_to_json(m.attachments[1]).dump(),
            R"({"filename":"cert.pem","file_url":"","file_size":null,"mime_type":null})");
}

TEST(InboxMessage, LenientFields) {
  struct Case {
    std::string fields;
    MessageType type;
    MessagePriority priority;
    std::string created_at;
    std::size_t attachments;
  };
  // Each row breaks or sets one or two fields and lists the whole expected outcome. Type names
  // match by exact case: "sa_key" is SaKey, but "SA_KEY" falls back to Info. A created_at string
  // is kept as it stands, while a boolean gives an empty string.
  const std::vector<Case> cases = {
      {R"({"message_type":{"stringValue":"SA_KEY"}})", MessageType::Info, MessagePriority::Normal, "", 0},
      {R"({"message_type":{"stringValue":"sa_key"},"priority":{"stringValue":"urgent"}})", MessageType::SaKey,
       MessagePriority::Normal, "", 0},
      {R"({"message_type":{"integerValue":"3"},"priority":{"stringValue":"low"}})", MessageType::Info,
       MessagePriority::Low, "", 0},
      {R"({"message_type":{"stringValue":"file"},"priority":{"stringValue":"high"}})", MessageType::File,
       MessagePriority::High, "", 0},
      {R"({"created_at":{"stringValue":"2026-03-04"}})", MessageType::Info, MessagePriority::Normal, "2026-03-04", 0},
      {R"({"created_at":{"booleanValue":true}})", MessageType::Info, MessagePriority::Normal, "", 0},
      {R"({"attachments":{"arrayValue":{}}})", MessageType::Info, MessagePriority::Normal, "", 0},
      {R"({"attachments":{"arrayValue":{"values":{"a":1}}}})", MessageType::Info, MessagePriority::Normal, "", 0},
      {R"({"attachments":{"stringValue":"x"}})", MessageType::Info, MessagePriority::Normal, "", 0},
      {R"({"read":{"stringValue":"true"}})", MessageType::Info, MessagePriority::Normal, "", 0},
  };
  for (const auto& c : cases) {
    const auto m = convert(c.fields);
    EXPECT_EQ(m.message_type, c.type) << c.fields;
    EXPECT_EQ(m.priority, c.priority) << c.fields;
    EXPECT_EQ(m.created_at, c.created_at) << c.fields;
    EXPECT_EQ(m.attachments.size(), c.attachments) << c.fields;
    // Holds for the last row too: the string "true" is not a boolean, so read stays false.
    EXPECT_FALSE(m.read) << c.fields;
  }
}

}  // namespace
}  // namespace zentrix::messaging
