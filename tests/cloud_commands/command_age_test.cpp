#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "cloud_commands/command_age.h"

namespace zentrix::cloud_commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(CommandAge, ExpiryTable) {
  const auto now = std::chrono::system_clock::now();
  auto at = [&](auto ago) { return base::format_rfc3339(std::chrono::floor<std::chrono::nanoseconds>(now - ago),
                                                        base::TimeSuffix::Z); };
  using enum CommandAge;
  const std::pair<json, CommandAge> cases[] = {
      {json{{"created_at", {{"stringValue", at(4min)}}}}, Current},
      {json{{"created_at", {{"stringValue", at(6min)}}}}, Expired},
      {json{{"created_at", {{"stringValue", at(300s)}}}}, Current},
      {json{{"created_at", {{"stringValue", at(300s + 1ms)}}}}, Expired},
      // A console clock a little ahead is tolerated; a command dated far ahead would never
      // expire and is refused.
      {json{{"created_at", {{"stringValue", at(-1min)}}}}, Current},
      {json{{"created_at", {{"stringValue", at(-300s)}}}}, Current},
      {json{{"created_at", {{"stringValue", at(-300s - 1ms)}}}}, AheadOfClock},
      {json{{"created_at", {{"stringValue", at(-1h)}}}}, AheadOfClock},
      {json{{"created_at", {{"stringValue", "2200-01-01T00:00:00Z"}}}}, AheadOfClock},
      // Past the years the clock holds, a time is still ahead of it or long gone.
      {json{{"created_at", {{"stringValue", "2262-01-01T00:00:00Z"}}}}, AheadOfClock},
      {json{{"created_at", {{"stringValue", "2999-01-01T00:00:00.5+14:00"}}}}, AheadOfClock},
      {json{{"created_at", {{"timestampValue", "9999-12-31T23:59:59Z"}}}}, AheadOfClock},
      {json{{"created_at", {{"stringValue", "1500-01-01T00:00:00Z"}}}}, Expired},
      {json{{"created_at", {{"timestampValue", at(1min)}}}}, Current},
      {json{{"created_at", {{"timestampValue", at(10min)}}}}, Expired},
      // A date that is no time at all is unreadable, not old.
      {json{{"created_at", {{"stringValue", "yesterday"}}}}, Unreadable},
      {json{{"created_at", {{"stringValue", "2999-02-30T00:00:00Z"}}}}, Unreadable},
      {json{{"created_at", {{"stringValue", "2026-01-01T00:00:00"}}}}, Unreadable},
      {json{{"created_at", {{"stringValue", ""}}}}, Unreadable},
      {json{{"created_at", {{"integerValue", "1"}}}}, Unreadable},
      {json::object(), Unreadable},
  };
  for (const auto& [fields, age] : cases) EXPECT_EQ(command_age(fields, now), age) << fields.dump();

  // The space form of the separator is read as well.
  std::string spaced = at(1min);
  spaced[10] = ' ';
  EXPECT_EQ(command_age(json{{"created_at", {{"stringValue", spaced}}}}, now), Current);
}

}  // namespace
}  // namespace zentrix::cloud_commands
