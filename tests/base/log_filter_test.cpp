#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "base/log_filter.h"

namespace zentrix::base {
namespace {

// The variable's directives, then the program's own "zelv_zentrix=info": what each
// target ends up at.
TEST(LogFilterComposed, ProgramTargetStaysAtInfoWhateverTheVariableSays) {
  using spdlog::level::level_enum;
  struct Case {
    const char* variable;
    const char* logger;
    level_enum level;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"", "zelv_zentrix", level_enum::info, {}},
      {"", "zelv_zentrix::daemon", level_enum::info, {}},
      {"", "hyper", level_enum::off, {}},
      {"zelv_zentrix=debug", "zelv_zentrix::daemon", level_enum::info, {}},
      {"zelv_zentrix=error", "zelv_zentrix", level_enum::info, {}},
      {"zelv_zentrix::daemon=debug", "zelv_zentrix::daemon", level_enum::debug, {}},
      {"zelv_zentrix::daemon=debug", "zelv_zentrix::config", level_enum::info, {}},
      {"debug", "hyper", level_enum::debug, {}},
      {"debug", "zelv_zentrix::x", level_enum::info, {}},
      {"hyper=WARN", "hyper", level_enum::warn, {}},
      {"zelv_zentrix::daemon=loud, debug", "hyper", level_enum::debug, {"zelv_zentrix::daemon=loud"}},
      {"a b=info,=info,trace", "zelv_zentrix::daemon", level_enum::info, {"a b=info", "=info"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> skipped;
    const auto filter = log::compose_filter(c.variable, log::kDefaultFilter, skipped);
    EXPECT_TRUE(filter.ends_with("zelv_zentrix=info")) << filter;
    EXPECT_EQ(log::level_for(filter, c.logger), c.level) << c.variable << " " << c.logger;
    EXPECT_EQ(skipped, c.skipped) << c.variable;
  }
}

// The process has one logger: the first install holds, a second one is fatal. Each case runs
// in a child of its own, so this process installs none.
TEST(LogInstall, ASecondLoggerEndsTheProcessWithTheFatalStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zentrix::log::init_console();
        zentrix::log::get("")->warn("one logger");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "one logger");
  EXPECT_EXIT(
      {
        zentrix::log::init_console();
        zentrix::log::init_console("zelv_zentrix=warn");
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "zelv-zentrix: fatal error: the logger could not be installed");
}

}  // namespace
}  // namespace zentrix::base
