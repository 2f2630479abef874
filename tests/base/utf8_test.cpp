/*
 * Checks the replacement of broken UTF-8, the validity test, and the search for the first fault.
 * The same kinds of broken input run through both tables: stray bytes, cut sequences, overlong
 * forms and surrogates.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zentrix::base {
namespace {

TEST(Utf8, LossyDecodingReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain \xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x86", r},                    // truncated three-byte sequence
      {"\xE2\x86" "x", r + "x"},
      {"\xC0\xAF", r + r},                // overlong '/'
      {"\xED\xA0\x80", r + r + r},        // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {r, r},                             // a real U+FFFD stays valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    // Text is valid exactly when decoding leaves it unchanged, so the two functions are held to
    // the same rules.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// Truncated means that the text ends inside a sequence that more bytes could still complete.
// "ok\xC3" is cut short at offset 2, while in "\xC3\xA9\xC3(" a wrong byte follows, so that fault
// is final.
TEST(Utf8, FirstFaultGivesOffsetAndWhetherTheTextWasCutShort) {
  struct Case {
    std::string in;
    std::optional<Utf8Fault> fault;
  };
  const std::vector<Case> cases = {
      {"h\xC3\xA9 \xEF\xBF\xBD", std::nullopt},
      {"", std::nullopt},
      {"ab\xFF", Utf8Fault{2, false}},
      {"ok\xC3", Utf8Fault{2, true}},
      {"ok\xF0\x9F\x94", Utf8Fault{2, true}},
      {"\xE0\x80\x80", Utf8Fault{0, false}},  // overlong, not merely short
      {"x\xED\xA0\x80", Utf8Fault{1, false}},  // surrogate
      {"\xC3\xA9\xC3(", Utf8Fault{2, false}},
  };
  for (const auto& c : cases) {
    const auto got = first_utf8_fault(c.in);
    ASSERT_EQ(got.has_value(), c.fault.has_value()) << c.in;
    // Both sides are known to agree here, so this skips the valid rows, and the lines below can
    // read both optionals.
    if (!got) continue;
    EXPECT_EQ(got->offset, c.fault->offset) << c.in;
    EXPECT_EQ(got->truncated, c.fault->truncated) << c.in;
  }
}

}  // namespace
}  // namespace zentrix::base
