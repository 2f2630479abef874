#include "cloud_commands/command_age.h"

#include "base/time_text.h"

namespace zentrix::cloud_commands {

bool command_expired(const firestore::FieldMap& fields, std::chrono::system_clock::time_point now) {
  const auto* created = firestore::field(fields, "created_at");
  auto text = firestore::opt_string_value(created);
  if (!text) text = firestore::opt_timestamp_value(created);
  if (!text) return true;
  const auto at = base::parse_rfc3339(*text);
  if (!at) return true;
  return now - *at > kCommandMaxAge;
}

}  // namespace zentrix::cloud_commands
