/*
 * Checks the reading and writing of RFC 3339 times and the reading of RFC 2822 dates, as HTTP
 * headers carry them. Expected values are built from chrono calendar types, so they do not depend
 * on the parsers under test.
 */
#include <gtest/gtest.h>

#include "base/time_text.h"

namespace zentrix::base {
namespace {

using namespace std::chrono;

// The fraction is written with 0, 3, 6 or 9 digits, the fewest of these that lose nothing: 120 ms
// gives .120, but 1500 us needs six digits and gives .001500. Both suffixes must parse back to the
// same instant.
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

// The offset is subtracted to reach UTC: 02:30 at +02:30 is midnight, and 23:00:00.5 at -01:00 is
// half a second past midnight on the next day. A missing offset, an offset without its colon, a
// dot without digits and trailing text are all refused.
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

// Zones are turned into UTC: 15:34:05 +0530 and 05:04:05 EST are both 10:04:05. The weekday and
// the seconds may be left out, but a weekday that is given must fit the date, so "Mon" for this
// Tuesday is refused.
TEST(TimeText, HttpDatesAsRfc2822) {
  const SysTime t = sys_days{2026y / 12 / 15} + 10h + 4min + 5s;
  struct Case {
    const char* text;
    SysTime want;
  };
  const Case cases[] = {
      {"Tue, 15 Dec 2026 10:04:05 GMT", t},
      {"  Tue, 15 Dec 2026 10:04:05 GMT", t},
      {"15 dec 2026 10:04:05 UT", t},
      {"Tue, 15 Dec 2026 15:34:05 +0530", t},
      {"Tue, 15 Dec 2026 05:04:05 EST", t},
      {"Tue, 15 Dec 2026 10:04 Z", t - 5s},
      {"Tue, 15 Dec 26 10:04:05 -0000", t},
      {"Wed, 16 Dec 2026 02:04:05 PST", t + 24h},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc2822(c.text), c.want) << c.text;
  for (const char* bad : {"", "Mon, 15 Dec 2026 10:04:05 GMT", "Tue 15 Dec 2026 10:04:05 GMT",
                          "Tue, 32 Dec 2026 10:04:05 GMT", "Tue, 15 Dez 2026 10:04:05 GMT", "15 Dec 2026 24:00:00 GMT",
                          "15 Dec 2026 10:04:05 +053", "15 Dec 2026 10:04:05", "2026-12-15T10:04:05Z",
                          "15 Dec 2026 10:04:05 GMT extra"}) {
    EXPECT_FALSE(parse_rfc2822(bad)) << bad;
  }
}

}  // namespace
}  // namespace zentrix::base
