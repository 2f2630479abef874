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
  const std::pair<json, bool> cases[] = {
      {json{{"created_at", {{"stringValue", at(4min)}}}}, false},
      {json{{"created_at", {{"stringValue", at(6min)}}}}, true},
      {json{{"created_at", {{"stringValue", at(300s)}}}}, false},
      {json{{"created_at", {{"stringValue", at(300s + 1ms)}}}}, true},
      {json{{"created_at", {{"stringValue", at(-1h)}}}}, false},
      {json{{"created_at", {{"timestampValue", at(1min)}}}}, false},
      {json{{"created_at", {{"timestampValue", at(10min)}}}}, true},
      {json{{"created_at", {{"stringValue", "yesterday"}}}}, true},
      {json{{"created_at", {{"integerValue", "1"}}}}, true},
      {json::object(), true},
  };
  for (const auto& [fields, expired] : cases) EXPECT_EQ(command_expired(fields, now), expired) << fields.dump();

  // The space form of the separator is read as well.
  std::string spaced = at(1min);
  spaced[10] = ' ';
  EXPECT_FALSE(command_expired(json{{"created_at", {{"stringValue", spaced}}}}, now));
}

}  // namespace
}  // namespace zentrix::cloud_commands
