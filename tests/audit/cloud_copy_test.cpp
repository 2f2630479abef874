#include "audit/cloud_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/audit_log.h"

namespace zentrix::audit {
namespace {

TEST(AuditCloudLines, ParsesTheSevenColumns) {
  const AuditEntry entry{"2026-03-04T10:15:00+05:30", "sync", "zentrix.toml", "mysql_password", "", kMask.data(),
                         "alice(sudo)", ""};
  EXPECT_EQ(parse_audit_line(format_audit_line(entry)),
            (AuditLineFields{"2026-03-04T10:15:00+05:30", "sync", "zentrix.toml", "mysql_password", "", "********",
                             "alice(sudo)", ""}));

  struct Case {
    std::string line;
    std::optional<AuditLineFields> fields;
  };
  const std::vector<Case> cases = {
      {"t\ts\tg\tk\t\"a\\nb\" \u2192 \"c\"\tby=u\tbackup=/b\textra",
       AuditLineFields{"t", "s", "g", "k", "a\nb", "c", "u", "/b"}},
      {"t\ts\tg\tk\t\"a\" \u2192 \"b \u2192 c\"\tu\tb", AuditLineFields{"t", "s", "g", "k", "a", "b \u2192 c", "u", "b"}},
      // a value with the arrow, as older lines wrote it, and as it is written now
      {"t\ts\tg\tk\t\"a \u2192 b\" \u2192 \"c\"\tby=u\tbackup=", AuditLineFields{"t", "s", "g", "k", "a \u2192 b", "c", "u", ""}},
      {"t\ts\tg\tk\t\"a\\\" \u2192 b\" \u2192 \"c\"\tby=u\tbackup=",
       AuditLineFields{"t", "s", "g", "k", "a\" \u2192 b", "c", "u", ""}},
      {"t\ts\tg\tk\t\"a \\u{2192} b\" \u2192 \"c\"\tby=u\tbackup=", AuditLineFields{"t", "s", "g", "k", "a \u2192 b", "c", "u", ""}},
      // escaped columns read back; a lone backslash of an older line stays
      {"t\ts\\u{1b}x\tC:\\\\g\\t\tC:\\k\t\"a\" \u2192 \"b\"\tby=u\\n\tbackup=/b\\\\",
       AuditLineFields{"t", "s\x1bx", "C:\\g\t", "C:\\k", "a", "b", "u\n", "/b\\"}},
      {"t\ts\tg\tk\t\"a\" \u2192 \"b\"\tby=u", std::nullopt},   // six columns
      {"t\ts\tg\tk\t\"a\" -> \"b\"\tby=u\tbackup=", std::nullopt},  // no arrow
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_audit_line(c.line), c.fields) << c.line;
}

// The saved state is used only while it describes the log: its offset starts a line, and
// the line ending there is the one it was saved after. The older form (the offset alone)
// is still read where it starts a line.
TEST(AuditCloudLines, StartOffset) {
  const std::string log = "first line\nsecond line\nthird";
  const std::string other = "FIRST LINE\nsecond line\nthird";  // same lengths, another first line
  const std::string state11 = audit_offset_text(log, 11);
  const std::string state23 = audit_offset_text(log, 23);
  struct Case {
    std::optional<std::string> saved;
    std::string log;
    std::uint64_t start;
  };
  const std::vector<Case> cases = {
      {std::nullopt, log, 0},
      {state11, log, 11},
      {state23, log, 23},
      {state23 + "\n", log, 23},
      {state11, other, 0},                     // another file with the same lengths
      {state23, log.substr(0, 22), 0},         // truncated
      {state23, "x\n" + log, 0},               // the offset no longer starts a line
      {"11", log, 11},                         // the older form
      {" 23\n", log, 23},
      {"12", log, 0},                          // mid-line
      {"5", log, 0},
      {"0", log, 0},
      {"34", log, 0},                          // past the end
      {"11 0123456789abcdef0123456789abcdef", log, 0},
      {"abc", log, 0},
      {"-5", log, 0},
      {"+11", log, 0},
      {"1 1", log, 0},
      {"", log, 0},
      {"99999999999999999999999", log, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit_start_offset(c.saved, c.log), c.start) << c.saved.value_or("(none)") << " in " << c.log;
  }
  EXPECT_EQ(audit_offset_text(log, 0), "0");
  EXPECT_EQ(state11, "11 " + audit_document_id(0, "first line\n").substr(2));
}

TEST(AuditCloudLines, WhatAFailedCreateMeans) {
  using enum CreateFailure;
  struct Case {
    AppError error;
    CreateFailure meaning;
  };
  const std::vector<Case> cases = {
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (400 Bad Request): {}"), LineRefused},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (413 Payload Too Large): {}"), LineRefused},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (401 Unauthorized): {}"), WrongProjectOrKey},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (403 Forbidden): {}"), WrongProjectOrKey},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (404 Not Found): {}"), WrongProjectOrKey},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (429 Too Many Requests): {}"), RetryLater},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (408 Request Timeout): {}"), RetryLater},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (503 Service Unavailable): {}"), RetryLater},
      {AppError::firestore_query("Failed to parse create result: x"), RetryLater},
      {AppError::firestore_connection("Couldn't connect to server"), RetryLater},
      {AppError::firestore_auth("token failed (400 Bad Request)"), RetryLater},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_create_failure(c.error), c.meaning) << c.error.message;
}

TEST(AuditCloudLines, DocumentFields) {
  const auto f = audit_document_fields({"2026-03-04T10:15:00+05:30", "s", "g", "k", "", "n", "u", ""}, "srv1");
  EXPECT_EQ(f.dump(),
            R"({"at":{"timestampValue":"2026-03-04T10:15:00+05:30"},"source":{"stringValue":"s"},)"
            R"("target":{"stringValue":"g"},"key":{"stringValue":"k"},"old":{"stringValue":""},)"
            R"("new":{"stringValue":"n"},"by":{"stringValue":"u"},"backup":{"stringValue":""},)"
            R"("machine":{"stringValue":"srv1"}})");
}

}  // namespace
}  // namespace zentrix::audit
