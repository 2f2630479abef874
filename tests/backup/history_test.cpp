/*
 * Checks that the backup history survives its trip between TOML text, records in memory and the
 * file on disk. Parsing is tested on text alone, with a table of inputs that either load or fail
 * with a known message. The file tests then save, load, list and update under a temporary base
 * directory, in an order that matters: each step works on the file the one before it left. The
 * last test has two processes append to one history and counts the records afterwards.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backup/history.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

// Holds just the keys a record cannot do without. `uploaded` has to stay last: one case cuts the
// text off at that word to drop the key, and another appends a second `uploaded` to get a
// duplicate.
constexpr std::string_view kRecord = R"(id = "H1-ZELV-05-03-2026-02-00-PM"
type = "full"
status = "completed"
size_mb = 12
created_at = "2025-03-01T02:00:03.500Z"
uploaded = true
)";

std::string records(std::string_view body) { return "[[records]]\n" + std::string(body); }

TEST(BackupHistoryRead, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: loads
  };
  // A created_at must be a quoted string: the bare TOML date-time is refused, though the same
  // instant in quotes loads. An unknown key such as `extra` is ignored, and a record may also be
  // an array with its values in field order.
  const std::vector<Case> cases = {
      {"empty array", "records = []\n", ""},
      {"empty file", "", "missing field `records`"},
      {"no records key", "other = 1\n", "missing field `records`"},
      {"defaults for the last three", records(kRecord), ""},
      {"uploaded missing", records(std::string(kRecord).substr(0, std::string(kRecord).find("uploaded"))),
       "missing field `uploaded`"},
      {"date-time literal", "[[records]]\nid = \"a\"\ntype = \"full\"\nstatus = \"failed\"\nsize_mb = 0\n"
                            "created_at = 2025-03-01T02:00:03Z\nuploaded = false\n",
       "invalid type"},
      {"unknown type", "[[records]]\nid = \"a\"\ntype = \"diff\"\nstatus = \"failed\"\nsize_mb = 0\n"
                       "created_at = \"2025-03-01T02:00:03Z\"\nuploaded = false\n",
       "unknown variant `diff`"},
      {"unknown status", "[[records]]\nid = \"a\"\ntype = \"full\"\nstatus = \"done\"\nsize_mb = 0\n"
                         "created_at = \"2025-03-01T02:00:03Z\"\nuploaded = false\n",
       "unknown variant `done`"},
      {"duplicate key", records(std::string(kRecord) + "uploaded = false\n"), "'uploaded'"},
      {"offset and space", "[[records]]\nid = \"a\"\ntype = \"partial\"\nstatus = \"in_progress\"\nsize_mb = 0\n"
                           "created_at = \"2025-03-01 03:00:03+01:00\"\nuploaded = false\nextra = 5\n",
       ""},
      {"array form", "records = [[\"a\", \"full\", \"failed\", 0, \"2025-03-01T02:00:03Z\", false]]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parse_backup_history(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(h.has_value()) << h.error();
    } else {
      ASSERT_FALSE(h.has_value());
      // Matched as a substring, so a case names only the telling part of the message and not the
      // position or wording around it.
      EXPECT_NE(h.error().find(c.error), std::string::npos) << h.error();
    }
  }
  auto h = parse_backup_history(records(kRecord));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->records.size(), 1u);
  // kRecord leaves these fields out, so they take their defaults. size_bytes stays 0 although
  // size_mb is 12: it is not worked out from the megabytes.
  EXPECT_FALSE(h->records[0].lan_copied);
  EXPECT_FALSE(h->records[0].error);
  EXPECT_EQ(h->records[0].size_bytes, 0u);
  // Picks the "offset and space" case by its index, so a case inserted above it in the table must
  // move this number. 03:00:03 at +01:00 is 02:00:03 in UTC.
  auto shifted = parse_backup_history(cases[9].text);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(base::format_rfc3339(shifted->records[0].created_at, base::TimeSuffix::Z), "2025-03-01T02:00:03Z");
}

// `second` counts from 2025-03-01T02:00:00Z (1740794400), which lets a test set the order of
// records by small numbers.
BackupRecord record(std::string id, int second, BackupStatus status = BackupStatus::Completed) {
  BackupRecord r;
  r.id = std::move(id);
  r.status = status;
  r.created_at = base::SysTime(std::chrono::seconds(1740794400 + second));
  return r;
}

TEST(BackupHistoryFile, SaveLoadUpdateAndList) {
  test::TempBaseDir base;
  // No file: empty, and the first save makes the file.
  ASSERT_TRUE(load_backup_history());
  EXPECT_TRUE(load_backup_history()->records.empty());
  ASSERT_TRUE(list_backups());
  EXPECT_TRUE(list_backups()->empty());

  auto a = record("a", 0);
  a.created_at += std::chrono::milliseconds(500);
  auto failed = record("b", 5, BackupStatus::Failed);
  failed.error = "dump \"broke\"";
  auto checked = record("same", 2);
  checked.sha256 = std::string(64, 'a');
  ASSERT_TRUE(save_backup_history({a, failed, checked, record("same", 2)}));
  const std::string text = test::read_text(backup_history_path());
  // The checksum comes last, and only in records that have one (older records read without).
  EXPECT_NE(text.find("size_bytes = 0\nsha256 = \"" + std::string(64, 'a') + "\"\n"), std::string::npos) << text;
  // First and last match being the same place means the key occurs once, so the second "same"
  // record was written without it.
  EXPECT_EQ(text.find("sha256"), text.rfind("sha256")) << text;
  // With no error set, size_bytes follows lan_copied directly; the next check finds the error key
  // between those two, with its quotes escaped.
  EXPECT_NE(text.find("created_at = \"2025-03-01T02:00:00.500Z\"\nuploaded = false\nlan_copied = false\nsize_bytes"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("lan_copied = false\nerror = \"dump \\\"broke\\\"\"\nsize_bytes = 0"), std::string::npos) << text;
  auto back = load_backup_history();
  ASSERT_TRUE(back);
  // Compares whole records, so the half second added to `a` must come back too.
  EXPECT_EQ(back->records[0], a);
  EXPECT_EQ(back->records[1], failed);
  EXPECT_EQ(back->records[2], checked);
  EXPECT_FALSE(back->records[3].sha256);
  EXPECT_EQ(backup_record_to_json(checked)["sha256"], std::string(64, 'a'));
  EXPECT_FALSE(backup_record_to_json(a).contains("sha256"));

  // Newest first, equal times in file order.
  auto listed = list_backups();
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "same", "same", "a"}));

  // Failed with an error, then completed without: no error key is left.
  ASSERT_TRUE(update_backup_record("b", BackupStatus::Completed, 7, true, true, std::nullopt));
  // Only the first of two records with one id changes; an unknown id rewrites unchanged.
  ASSERT_TRUE(update_backup_record("same", BackupStatus::Failed, 0, false, false, "x"));
  // Taken after both updates: it serves the unknown-id comparison here and, further down, the
  // check that the old "dump" error is gone from the text.
  const auto before_unknown = test::read_text(backup_history_path());
  ASSERT_TRUE(update_backup_record("nope", BackupStatus::Failed, 0, false, false, "x"));
  EXPECT_EQ(test::read_text(backup_history_path()), before_unknown);
  back = load_backup_history();
  ASSERT_TRUE(back);
  // Indexes follow the order saved, not the newest-first listing: 1 is "b", 2 and 3 are the two
  // "same" records.
  EXPECT_EQ(back->records[1].status, BackupStatus::Completed);
  EXPECT_FALSE(back->records[1].error);
  EXPECT_TRUE(back->records[1].lan_copied);
  EXPECT_EQ(back->records[2].error, "x");
  EXPECT_EQ(back->records[3].status, BackupStatus::Completed);
  EXPECT_EQ(before_unknown.find("error = \"dump"), std::string::npos);

  // A bad file fails every operation, and an update writes nothing.
  test::write_text(backup_history_path(), "records = [{ id = 1 }]\n");
  auto broken = update_backup_record("a", BackupStatus::Failed, 0, false, false, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::InvalidConfig);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to parse backup history: ")) << broken.error().message;
  EXPECT_EQ(test::read_text(backup_history_path()), "records = [{ id = 1 }]\n");

  // A size TOML cannot hold.
  auto huge = record("h", 0);
  // TOML integers are signed 64-bit, up to 2^63 - 1, while this is 2^64 - 1.
  huge.size_bytes = UINT64_MAX;
  auto refused = save_backup_history({huge});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to serialize backup history: "));
}

TEST(BackupHistoryFile, TwoProcessesChangingAtOnceLoseNothing) {
  test::TempBaseDir base;
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Each append is a read, a change and a write of the whole file. If the two processes
        // could interleave within one, the later write would drop the other's record.
        auto done = change_backup_history([&](std::vector<BackupRecord>& rs) -> Status {
          rs.push_back(record("p" + std::to_string(p) + "-" + std::to_string(i), i));
          return {};
        });
        // The child leaves by _exit on both paths, so it neither runs the destructor of `base`,
        // whose directory the parent still uses, nor goes on into the rest of the test run.
        if (!done) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the file is read, or the count could be taken too early.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto h = load_backup_history();
  ASSERT_TRUE(h);
  // 2 x 40 = 80. The count shows a lost record even when every change reported success.
  EXPECT_EQ(h->records.size(), 2u * kEach);
}

}  // namespace
}  // namespace zentrix::backup
