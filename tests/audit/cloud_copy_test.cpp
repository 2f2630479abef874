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
      {"t\ts\tg\tk\t\"a\" \u2192 \"b\"\tby=u", std::nullopt},   // six columns
      {"t\ts\tg\tk\t\"a\" -> \"b\"\tby=u\tbackup=", std::nullopt},  // no arrow
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_audit_line(c.line), c.fields) << c.line;
}

TEST(AuditCloudLines, StartOffset) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t size;
    std::uint64_t start;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 100, 0}, {"40", 100, 40},   {" 40\n", 100, 40}, {"100", 100, 100}, {"101", 100, 0},
      {"abc", 100, 0},        {"-5", 100, 0},    {"+5", 100, 0},     {"4 0", 100, 0},   {"", 100, 0},
      {"99999999999999999999999", 100, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_start_offset(c.text, c.size), c.start) << c.text.value_or("(none)");
}

TEST(AuditCloudLines, OnlyLastingRejectionsArePassedOver) {
  struct Case {
    AppError error;
    bool for_good;
  };
  const std::vector<Case> cases = {
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (400 Bad Request): {}"), true},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (403 Forbidden): {}"), true},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (429 Too Many Requests): {}"), false},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (408 Request Timeout): {}"), false},
      {AppError::firestore_query("CREATE hospital/H1/audit/ failed (503 Service Unavailable): {}"), false},
      {AppError::firestore_query("Failed to parse create result: x"), false},
      {AppError::firestore_connection("Couldn't connect to server"), false},
      {AppError::firestore_auth("token failed (400 Bad Request)"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected_for_good(c.error), c.for_good) << c.error.message;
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
