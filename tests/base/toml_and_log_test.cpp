/*
 * Checks how strings and keys are quoted for TOML, and how a filter text decides the log level of
 * a named logger. The tables pair each input with the exact expected result, since the choice of
 * quoting form is itself part of what is tested.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/toml_writer.h"

namespace zentrix::base {
namespace {

// A backslash selects the literal form in single quotes, which needs no escaping; an apostrophe
// beside it calls for three quotes. Text with a line break takes the multi-line basic form, where
// backslashes are doubled and the newline right after the opening quotes is not part of the value.
TEST(TomlString, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\ZelvZentrix", "'C:\\ZelvZentrix'"},
      {"C:\\it's", "'''C:\\it's'''"},
      {"C:\\tab\there", "'C:\\tab\there'"},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"back\\slash\nand line", "\"\"\"\nback\\\\slash\nand line\"\"\""},
      {"bell\x07", "\"bell\\u0007\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
  EXPECT_EQ(toml_key("zelv-pelvan_2"), "zelv-pelvan_2");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
}

// TOML allows no multi-line strings as keys, so where a value would take a triple-quoted form, the
// key falls back to a basic string with escapes.
TEST(TomlKey, AlwaysOnOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "\"\""},
      {"C:\\svc", "'C:\\svc'"},
      {"two\nlines", "\"two\\nlines\""},
      {"C:\\it's", "\"C:\\\\it's\""},
      {"back\\slash\nline", "\"back\\\\slash\\nline\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(toml_key(in), out) << in;
}

// A target matches whole "::" segments, so "zelv_zentrix::conf" does not cover
// "zelv_zentrix::config". A logger that no directive matches is off, and so is one whose only
// directive has an unknown level.
TEST(LogFilter, LongestMatchingTargetWins) {
  using spdlog::level::level_enum;
  struct Case {
    const char* filter;
    const char* logger;
    level_enum level;
  };
  const Case cases[] = {
      {"zelv_zentrix=info", "zelv_zentrix::config", level_enum::info},
      {"zelv_zentrix=info,zelv_zentrix::config=debug", "zelv_zentrix::config", level_enum::debug},
      {"zelv_zentrix=info,zelv_zentrix::config=debug", "zelv_zentrix::daemon", level_enum::info},
      {"zelv_zentrix::conf=trace", "zelv_zentrix::config", level_enum::off},
      {"warn", "zelv_zentrix::x", level_enum::warn},
      {"other=debug", "zelv_zentrix::x", level_enum::off},
      {"zelv_zentrix=bogus", "zelv_zentrix::x", level_enum::off},
  };
  for (const auto& c : cases) EXPECT_EQ(log::level_for(c.filter, c.logger), c.level) << c.filter << " " << c.logger;
}

}  // namespace
}  // namespace zentrix::base
