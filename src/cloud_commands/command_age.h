#pragma once

// How old a pending command may be and still run: a command older than that was meant
// for a moment that has passed (a restart asked for during an outage long over).

#include <chrono>

#include "firestore/value.h"

namespace zentrix::cloud_commands {

inline constexpr std::chrono::seconds kCommandMaxAge{300};

// Expired: `created_at` (a stringValue, else a timestampValue) missing, not RFC 3339
// text, or more than five minutes before `now`. Exactly five minutes old, or a time
// ahead of `now`, is not.
[[nodiscard]] bool command_expired(const firestore::FieldMap& fields, std::chrono::system_clock::time_point now);

}  // namespace zentrix::cloud_commands
