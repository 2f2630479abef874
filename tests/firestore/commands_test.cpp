#include "firestore/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "firestore_fixture.h"

namespace zentrix::firestore {
namespace {

base::Json command(const char* status, const char* created_at) {
  base::Json f = base::Json::object();
  f["status"] = string_value(status);
  f["created_at"] = timestamp_value(created_at);
  f["type"] = string_value("restart_service");
  return f;
}

TEST_F(CloudTest, PendingCommandsOldestFirstExactStatusOnly) {
  auto client = connect();
  auto none = fetch_pending_commands(client, "H1");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  cloud.put_document("hospital/H1/commands/a", command("pending", "2025-03-01T10:00:00+00:00"));
  cloud.put_document("hospital/H1/commands/b", command("pending", "2025-03-01T09:00:00+00:00"));
  cloud.put_document("hospital/H1/commands/c", command("pending", "2025-03-01T11:00:00+00:00"));
  cloud.put_document("hospital/H1/commands/d", command("Pending", "2025-03-01T08:00:00+00:00"));
  cloud.put_document("hospital/H1/commands/e", command("executing", "2025-03-01T08:30:00+00:00"));
  cloud.put_document("hospital/H2/commands/f", command("pending", "2025-03-01T07:00:00+00:00"));
  auto pending = fetch_pending_commands(client, "H1");
  ASSERT_TRUE(pending);
  std::vector<std::string> ids;
  for (const auto& d : *pending) ids.push_back(d.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(cloud.requests().back().target.ends_with("/documents/hospital/H1:runQuery"));
}

TEST_F(CloudTest, StatusUpdatesMaskOnlyWhatTheyWrite) {
  auto client = connect();
  cloud.put_document("hospital/H1/commands/k", command("pending", "2025-03-01T10:00:00+00:00"));
  struct Case {
    const char* status;
    std::optional<std::string> result;
    std::optional<std::string> error;
    const char* mask;
  };
  const std::vector<Case> cases = {
      {"executing", std::nullopt, std::nullopt, "?updateMask.fieldPaths=status&updateMask.fieldPaths=executed_at"},
      {"completed", "done", std::nullopt,
       "?updateMask.fieldPaths=status&updateMask.fieldPaths=executed_at&updateMask.fieldPaths=result"},
      {"failed", std::nullopt, "disk full",
       "?updateMask.fieldPaths=status&updateMask.fieldPaths=executed_at&updateMask.fieldPaths=error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(update_command_status(client, "H1", "k", c.status, c.result, c.error));
    EXPECT_TRUE(cloud.requests().back().target.ends_with(std::string("/commands/k") + c.mask));
    auto f = *cloud.document_fields("hospital/H1/commands/k");
    EXPECT_EQ(f["status"]["stringValue"], c.status);
    EXPECT_TRUE(f["executed_at"].contains("timestampValue"));
  }
  // The earlier result stays: the last update did not name it.
  auto f = *cloud.document_fields("hospital/H1/commands/k");
  EXPECT_EQ(f["result"]["stringValue"], "done");
  EXPECT_EQ(f["error"]["stringValue"], "disk full");
  EXPECT_EQ(f["type"]["stringValue"], "restart_service");

  EXPECT_EQ(update_command_status(client, "H1", "k/../x", "failed").error().kind, ErrorKind::Validation);
}

TEST_F(CloudTest, OnlyOneTakerRunsACommand) {
  cloud.put_document("hospital/H1/commands/r1", command("pending", "2025-03-01T10:00:00+00:00"));
  // The GUI and the daemon fetch the same pending command ...
  auto gui = connect();
  auto daemon = connect();
  auto seen_by_gui = fetch_pending_commands(gui, "H1");
  auto seen_by_daemon = fetch_pending_commands(daemon, "H1");
  ASSERT_TRUE(seen_by_gui && seen_by_daemon);
  ASSERT_EQ(seen_by_gui->size(), 1u);
  ASSERT_EQ(seen_by_daemon->size(), 1u);

  // ... and both try to take it up at once: exactly one wins.
  Result<bool> gui_took = false, daemon_took = false;
  std::thread a([&] { gui_took = take_up_command(gui, "H1", seen_by_gui->front()); });
  std::thread b([&] { daemon_took = take_up_command(daemon, "H1", seen_by_daemon->front()); });
  a.join();
  b.join();
  ASSERT_TRUE(gui_took) << gui_took.error().to_string();
  ASSERT_TRUE(daemon_took) << daemon_took.error().to_string();
  EXPECT_NE(*gui_took, *daemon_took);
  EXPECT_EQ((*cloud.document_fields("hospital/H1/commands/r1"))["status"]["stringValue"], "executing");

  // Nobody sees it as pending again.
  auto later = fetch_pending_commands(gui, "H1");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());

  // A document without a version cannot be taken up safely.
  FirestoreDocument bare;
  bare.name = "hospital/H1/commands/r1";
  EXPECT_EQ(take_up_command(gui, "H1", bare).error().kind, ErrorKind::FirestoreQuery);
}

}  // namespace
}  // namespace zentrix::firestore
