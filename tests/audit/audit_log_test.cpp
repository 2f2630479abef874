/*
 * Checks the text form of audit log entries, from single values up to whole lines on disk. The
 * first tests are tables of inputs and expected results for quoting, masking, the actor's name and
 * the timestamp. The append tests then write real entries under a temporary base folder and take
 * the file apart again with split, by line feed and then by tab, to see those pieces combined into
 * seven columns. Environment variables are set for the length of a scope, because the actor and
 * the local time depend on them.
 */
#include "audit/audit_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/test_env.h"

int fuzz_audit_values(const std::uint8_t* data, std::size_t size);

namespace zentrix::audit {
namespace {

using test::ScopedEnv;
using test::TempBaseDir;

// Keeps empty parts, so n separators give n + 1 parts: "a\nb\n" splits into "a", "b" and "". The
// line counts below rely on that last empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    // On the last part pos is npos; npos - start still exceeds what is left, and substr cuts it to
    // the end of the string.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

TEST(AuditQuote, EscapesWhatCannotBeSeenAndKeepsTheRest) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // The NUL row passes its length, 5, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"},                    // combining acute accent
      {"caf\xc3\xa9 \xe6\x97\xa5 it's", "\"caf\xc3\xa9 \xe6\x97\xa5 it's\""},  // letters and ' as they are
      {"bad\xff", "\"bad\xef\xbf\xbd\""},                 // invalid UTF-8 becomes U+FFFD
      {"a \u2192 b", R"("a \u{2192} b")"},             // the separator of the two values
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_audit_value(c.value), c.quoted) << c.quoted;
    // The invalid byte was replaced while quoting, so that row cannot be turned back into its
    // input.
    if (c.value != "bad\xff") {
      EXPECT_EQ(unquote_audit_value(c.quoted), c.value) << c.quoted;
    }
  }
}

TEST(AuditQuote, UnquoteReadsLooseText) {
  struct Case {
    std::string text;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"  \"inside\"  ", "inside"},          // surrounding blanks and quotes go
      {"no quotes\\n", "no quotes\n"},       // escapes still apply without quotes
      {"  loose  ", "  loose  "},            // unquoted text is not trimmed
      {"\"", "\""},                          // a lone quote is not a quoted text
      {"\"a\\qb\"", "aqb"},                  // unknown escape gives the character
      {"\"end\\", "\"end"},                  // trailing backslash dropped
      {"\\u{zz}", "u{zz}"},                  // not a code point escape
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_audit_value(c.text), c.plain) << c.text;
}

// An empty secret stays empty, so the log still shows whether one was set before. Holding "key" is
// not enough to be masked: key_id passes through.
TEST(AuditMask, SecretKeysAreMaskedWhateverTheirCase) {
  struct Case {
    std::string key;
    std::string value;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"mysql_password", "s3cret", "********"}, {"mysql_password", "", ""},
      {"api_key", "k", "********"},             {"Daemon_Token", "t", "********"},
      {"CLIENT_SECRET_X", "x", "********"},     {"hospital_code", "H1", "H1"},
      {"apikey", "v", "********"},              {"apiKey", "v", "********"},
      {"Api-Key", "v", "********"},             {"private_key", "p", "********"},
      {"PRIVATE.KEY", "p", "********"},         {"db pass-word", "w", "********"},
      {"key_id", "k", "k"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_audit_value(c.key, c.value), c.stored) << c.key;
}

TEST(AuditActor, PreferenceOrder) {
  struct Case {
    std::optional<std::string> sudo_user, user, username;
    std::string actor;
  };
  const std::vector<Case> cases = {
      {"alice", "root", "x", "alice(sudo)"},
      {"", "carol", "x", "carol"},
      {std::nullopt, std::nullopt, "bob", "bob"},
      {std::nullopt, "", "bob", "zentrix"},  // USER set but empty wins over USERNAME
      {std::nullopt, std::nullopt, "", "zentrix"},
      {std::nullopt, std::nullopt, std::nullopt, "zentrix"},
      {"\xff", "\xfe", "dave", "dave"},  // invalid UTF-8 counts as not set
  };
  for (const auto& c : cases) {
    // Each row sets all three variables, so the account running the tests cannot influence the
    // result.
    ScopedEnv a("SUDO_USER", c.sudo_user), b("USER", c.user), d("USERNAME", c.username);
    EXPECT_EQ(audit_actor(), c.actor);
  }
}

// POSIX TZ strings count hours west of UTC as positive: "IST-5:30" is therefore +05:30, and
// "<-03>3" puts time 0 at 21:00 on the day before.
TEST(AuditTime, LocalTimeWithNumericOffset) {
  struct Case {
    std::string tz;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"UTC0", "1970-01-01T00:00:00+00:00"},
      {"IST-5:30", "1970-01-01T05:30:00+05:30"},
      {"<-03>3", "1969-12-31T21:00:00-03:00"},
  };
  for (const auto& c : cases) {
    {
      ScopedEnv tz("TZ", c.tz);
      // The C library keeps the zone it last read, so a changed TZ needs tzset to take effect.
      tzset();
      EXPECT_EQ(local_rfc3339(0), c.text);
    }
    // Runs after the scope has ended, so that the row's zone does not linger into later tests.
    tzset();
  }
}

TEST(AuditAppend, WritesOneMaskedLinePerChange) {
  TempBaseDir base;
  ScopedEnv sudo("SUDO_USER", std::nullopt), user("USER", "op");
  append_audit_entry("sync", "zentrix.toml", "mysql_password", "", "hunter2");
  append_audit_entry("onboard", "web.env", "SERVER_URL", "http://a", "http://b\n", base.path() / "web.env.bak");

  struct stat st {};
  ASSERT_EQ(::stat((base.path() / "audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto text = test::read_text(base.path() / "audit.log");
  const auto lines = split(text, '\n');
  ASSERT_EQ(lines.size(), 3u) << text;  // two lines, each ended by a line feed
  EXPECT_EQ(lines[2], "");

  const auto first = split(lines[0], '\t');
  ASSERT_EQ(first.size(), 7u);
  ASSERT_EQ(first[0].size(), 25u) << first[0];  // 2026-03-04T10:15:00+05:30
  EXPECT_EQ(first[0][10], 'T');
  // Date and time take 19 characters, which puts the offset's sign at index 19. The machine's zone
  // decides which sign it is.
  EXPECT_TRUE(first[0][19] == '+' || first[0][19] == '-') << first[0];
  EXPECT_EQ(first[1], "sync");
  EXPECT_EQ(first[2], "zentrix.toml");
  EXPECT_EQ(first[3], "mysql_password");
  EXPECT_EQ(first[4], "\"\" \u2192 \"********\"");
  EXPECT_EQ(first[5], "by=op");
  EXPECT_EQ(first[6], "backup=");

  const auto second = split(lines[1], '\t');
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[4], "\"http://a\" \u2192 \"http://b\\n\"");
  EXPECT_EQ(second[6], "backup=" + (base.path() / "web.env.bak").string());
}

// Tabs and line feeds inside a field are written as escapes, so the real ones can only be
// separators. Backslashes are doubled to keep them apart from those escapes.
TEST(AuditAppend, HostileFreeTextCannotForgeColumnsOrLines) {
  TempBaseDir base;
  ScopedEnv sudo("SUDO_USER", "eve\tby=admin\n2026-01-01"), user("USER", "x");
  append_audit_entry("src\tfake\x1b[2J", "tgt\nforged line\u2028", "key\r\n\x7f\\", "a", "b",
                     base.path() / "bak\tup\n");

  const auto text = test::read_text(base.path() / "audit.log");
  ASSERT_EQ(split(text, '\n').size(), 2u) << text;
  // The check above proves a line feed is present, so size() - 1 cannot wrap; dropping the last
  // character keeps it out of the backup column.
  const auto columns = split(text.substr(0, text.size() - 1), '\t');
  ASSERT_EQ(columns.size(), 7u) << text;
  EXPECT_EQ(columns[1], "src\\tfake\\u{1b}[2J");
  EXPECT_EQ(columns[2], "tgt\\nforged line\\u{2028}");
  EXPECT_EQ(columns[3], "key\\r\\n\\u{7f}\\\\");
  EXPECT_EQ(columns[5], "by=eve\\tby=admin\\n2026-01-01(sudo)");
  EXPECT_EQ(columns[6], "backup=" + (base.path() / "bak\\tup\\n").string());
}

TEST(AuditAppend, FailureToWriteIsNotReported) {
  TempBaseDir base;
  // A folder cannot be opened for writing even by root, so the append fails whichever account runs
  // the test.
  std::filesystem::create_directories(base.path() / "audit.log");  // a folder where the file should be
  append_audit_entry("sync", "zentrix.toml", "k", "a", "b");        // returns normally
  EXPECT_TRUE(std::filesystem::is_directory(base.path() / "audit.log"));
}

TEST(AuditQuote, SeedCorpusReplays) {
  // Requiring more than zero keeps an empty corpus from passing unnoticed.
  EXPECT_GT(test::replay_corpus(test::source_dir() / "audit" / "corpus", fuzz_audit_values), 0u);
}

}  // namespace
}  // namespace zentrix::audit
