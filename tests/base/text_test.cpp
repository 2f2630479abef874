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

TEST(Text, LowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(lower("Application/JSON; Charset=UTF-8"), "application/json; charset=utf-8");
  EXPECT_EQ(lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // bytes of "ÉTÉ" other than T are kept
  EXPECT_EQ(lower("0-9_@[`{"), "0-9_@[`{");
}

}  // namespace
}  // namespace zentrix::base
