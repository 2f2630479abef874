/*
 * Checks fetch_inbox_messages end to end against a fake cloud: order and limit, defaults for odd
 * documents, a failing query and a missing hospital code. The fixture installs a key for hospital
 * H1, and put stores documents under that hospital's inbox, so each test fills the inbox first and
 * then fetches. The last test stands outside the fixture because it needs an environment in which
 * no key was installed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "config/store.h"
#include "messaging/inbox.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::messaging {
namespace {

using Json = nlohmann::ordered_json;

class InboxFetch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud.install_key("H1")); }

  void put(const std::string& id, Json fields) { cloud.put_document("hospital/H1/inbox/" + id, std::move(fields)); }
  // Builds a timestamp value the given number of minutes after midnight, carrying full hours over:
  // minute 69 gives 01:09:00. Keep minute below 1440, or the hour passes 23.
  static Json at(int minute) {
    return Json{{"timestampValue", fmt::format("2026-03-04T{:02}:{:02}:00Z", minute / 60, minute % 60)}};
  }

  test::TempBaseDir base;
  test::CloudFake cloud;
  // Declared after cloud, so it is made from a live cloud and destroyed before it.
  std::unique_ptr<test::CloudFake::Endpoints> env = cloud.endpoints();
};

TEST_F(InboxFetch, NewestFirstUpToTheLimit) {
  for (int i = 0; i < 70; ++i) {
    // Stored oldest first, so a list in insertion order would start with m00 and fail.
    put(fmt::format("m{:02}", i), Json{{"subject", {{"stringValue", fmt::format("n{}", i)}}}, {"created_at", at(i)}});
  }
  auto messages = fetch_inbox_messages(50);
  ASSERT_TRUE(messages) << messages.error().to_string();
  ASSERT_EQ(messages->size(), 50u);
  EXPECT_EQ(messages->front().id, "m69");
  EXPECT_EQ(messages->front().created_at, "2026-03-04T01:09:00Z");
  // Fifty messages counted down from m69 end at 69 - 49 = 20; the older m00 to m19 are cut off.
  EXPECT_EQ(messages->back().id, "m20");
}

TEST_F(InboxFetch, OddDocumentsAreReadWithDefaults) {
  put("a", Json{{"subject", {{"stringValue", "only a subject"}}}, {"created_at", at(3)}});
  // The type has the wrong case, the priority and read flag have the wrong value type, and one
  // attachment is not a map. None of this may drop the message.
  put("b", Json{{"message_type", {{"stringValue", "SA_KEY"}}},
                {"priority", {{"integerValue", "9"}}},
                {"read", {{"stringValue", "yes"}}},
                {"created_at", at(2)},
                {"attachments",
                 {{"arrayValue",
                   {{"values", Json::array({Json{{"mapValue", {{"fields", {{"filename", {{"stringValue", "k.json"}}},
                                                                           {"file_url", {{"stringValue", "gs://b/k"}}},
                                                                           {"file_size", {{"integerValue", "12"}}}}}}}},
                                            Json{{"stringValue", "junk"}}})}}}}}});
  auto messages = fetch_inbox_messages(100);
  ASSERT_TRUE(messages) << messages.error().to_string();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ(hospital_message_to_json((*messages)[0]).dump(),
            R"({"id":"a","message_type":"info","priority":"normal","subject":"only a subject","body":null,)"
            R"("attachments":[],"read":false,"created_at":"2026-03-04T00:03:00Z","created_by":null})");
  const auto& b = (*messages)[1];
  EXPECT_EQ(b.message_type, MessageType::Info);
  EXPECT_EQ(b.priority, MessagePriority::Normal);
  EXPECT_FALSE(b.read);
  ASSERT_EQ(b.attachments.size(), 1u);
  EXPECT_EQ(b.attachments[0], (MessageAttachment{"k.json", "gs://b/k", 12, std::nullopt}));
}

TEST_F(InboxFetch, QueryFailureIsReturnedWithoutAPartialList) {
  put("a", Json{{"subject", {{"stringValue", "x"}}}, {"created_at", at(1)}});
  // The stored document is valid, so the injected 500 is what makes the fetch fail.
  cloud.inject(test::CloudFault::fail("POST", ":runQuery", 500));
  auto messages = fetch_inbox_messages(100);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error().kind, ErrorKind::FirestoreQuery);
}

TEST(InboxFetchConfig, NoHospitalCodeContactsNothing) {
  test::TempBaseDir base;
  test::CloudFake cloud;
  auto env = cloud.endpoints();
  auto messages = fetch_inbox_messages(100);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error().to_string(), "Validation failed: Hospital code not configured.");
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace zentrix::messaging
