#include <gtest/gtest.h>

#include "base/time_text.h"

namespace zentrix::base {
namespace {

using namespace std::chrono;

TEST(TimeText, FractionDigitsAndSuffix) {
  const SysTime t0 = sys_days{2026y / 12 / 14} + 8h + 5min + 9s;
  struct Case {
    nanoseconds frac;
    const char* offset;
    const char* z;
  };
  const Case cases[] = {
      {0ns, "2026-12-14T08:05:09+00:00", "2026-12-14T08:05:09Z"},
      {120ms, "2026-12-14T08:05:09.120+00:00", "2026-12-14T08:05:09.120Z"},
      {1500us, "2026-12-14T08:05:09.001500+00:00", "2026-12-14T08:05:09.001500Z"},
      {7ns, "2026-12-14T08:05:09.000000007+00:00", "2026-12-14T08:05:09.000000007Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(t0 + c.frac, TimeSuffix::Offset), c.offset);
    EXPECT_EQ(format_rfc3339(t0 + c.frac, TimeSuffix::Z), c.z);
    EXPECT_EQ(parse_rfc3339(c.offset), t0 + c.frac);
    EXPECT_EQ(parse_rfc3339(c.z), t0 + c.frac);
  }
}

TEST(TimeText, ParsingOffsetsAndRejections) {
  const SysTime utc = sys_days{2026y / 1 / 1} + 0h;
  EXPECT_EQ(parse_rfc3339("2026-01-01T02:30:00+02:30"), utc);
  EXPECT_EQ(parse_rfc3339("2025-12-31T23:00:00.5-01:00"), utc + 500ms);
  EXPECT_EQ(parse_rfc3339("2026-01-01t00:00:00z"), utc);
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00.Z",
                          "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace zentrix::base
