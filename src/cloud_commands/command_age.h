#pragma once

// How old a pending command may be and still run: a command older than that was meant
// for a moment that has passed (a restart asked for during an outage long over).

#include <chrono>

#include "firestore/value.h"

namespace zentrix::cloud_commands {

inline constexpr std::chrono::seconds kCommandMaxAge{300};
// How far ahead of this server's clock a command may be dated: clocks differ by seconds,
// not minutes. A command dated further ahead would never grow old enough to expire, so
// it is refused like an expired one rather than kept runnable for good.
inline constexpr std::chrono::seconds kCommandMaxSkew{300};

enum class CommandAge {
  Current,
  // More than five minutes before `now`. Exactly five minutes old is not.
  Expired,
  // More than five minutes after `now`, however far (a year past 2261 included).
  AheadOfClock,
  // `created_at` missing, of another kind than text or timestamp, or not RFC 3339 text.
  Unreadable,
};

// `created_at` is a stringValue, else a timestampValue.
[[nodiscard]] CommandAge command_age(const firestore::FieldMap& fields, std::chrono::system_clock::time_point now);

}  // namespace zentrix::cloud_commands
