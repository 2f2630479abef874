#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentrix::base {
namespace {

TEST(Text, TrimRemovesAsciiSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  key = value \r\n", "key = value"},
      {"a b", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a UTF-8 no-break space is not ASCII space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

// Outside text is shown, never acted on by the terminal: C0, DEL and C1 controls become
// U+FFFD; everything else, other UTF-8 included, stays.
TEST(Text, PrintableReplacesEveryControlCharacter) {
  const struct {
    std::string text;
    std::string shown;
    bool control;
  } cases[] = {
      {"City Hospital", "City Hospital", false},
      {"Krankenhaus Süd — 東京", "Krankenhaus Süd — 東京", false},
      {"a\x1b]0;x\x07" "b", "a\uFFFD]0;x\uFFFDb", true},
      {"a\x1b[2Jb", "a\uFFFD[2Jb", true},
      {"line\nbreak\r", "line\uFFFDbreak\uFFFD", true},
      {std::string("nul\0", 4), "nul\uFFFD", true},
      {"del\x7f", "del\uFFFD", true},
      {"csi\xc2\x9b" "2J", "csi\uFFFD" "2J", false},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.text;
    EXPECT_EQ(has_control_char(c.text), c.control) << c.text;
  }
}

// A log line keeps what a control character was, and stays one line.
TEST(Text, AsSentenceEndsWithOneStop) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"could not read it", "could not read it."},
      {"could not read it.", "could not read it."},
      {"is it there?", "is it there?"},
      {"", "."},
  };
  for (const auto& [text, sentence] : cases) EXPECT_EQ(as_sentence(text), sentence) << text;
}

TEST(Text, EscapeControlsKeepsOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"Krankenhaus Süd — C:\\data", "Krankenhaus Süd — C:\\\\data"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0esc\x1b[2J", 11), "nul\\x00esc\\x1b[2J"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J nbsp\xc2\xa0", "csi\\u{9b}2J nbsp\xc2\xa0"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_controls(text), escaped) << text;
}

TEST(Text, LowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(lower("Application/JSON; Charset=UTF-8"), "application/json; charset=utf-8");
  EXPECT_EQ(lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // bytes of "ÉTÉ" other than T are kept
  EXPECT_EQ(lower("0-9_@[`{"), "0-9_@[`{");
}

}  // namespace
}  // namespace zentrix::base
