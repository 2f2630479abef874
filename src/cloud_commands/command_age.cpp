#include "cloud_commands/command_age.h"

#include "base/time_text.h"

namespace zentrix::cloud_commands {

CommandAge command_age(const firestore::FieldMap& fields, std::chrono::system_clock::time_point now) {
  const auto* created = firestore::field(fields, "created_at");
  auto text = firestore::opt_string_value(created);
  if (!text) text = firestore::opt_timestamp_value(created);
  if (!text) return CommandAge::Unreadable;
  const auto at = base::parse_rfc3339(*text);
  if (!at) {
    // A well-formed time past the years the clock holds (after 2261, before 1678) is still
    // ahead of it or long gone; only a text that is no time at all is unreadable.
    const auto wide = base::parse_rfc3339_seconds(*text);
    if (!wide) return CommandAge::Unreadable;
    return *wide > std::chrono::floor<std::chrono::seconds>(now) ? CommandAge::AheadOfClock : CommandAge::Expired;
  }
  if (now - *at > kCommandMaxAge) return CommandAge::Expired;
  if (*at - now > kCommandMaxSkew) return CommandAge::AheadOfClock;
  return CommandAge::Current;
}

}  // namespace zentrix::cloud_commands
