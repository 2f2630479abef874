#pragma once

// Point-in-time restore: a completed backup is restored, then the binary logs shipped to
// the LAN path are replayed from where that backup's dump began up to the stop time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "error/app_error.h"

namespace zentrix::backup {

struct PitrResult {
  std::string backup_restored;
  std::uint32_t binlogs_applied = 0;
  std::string stop_datetime;
  std::uint64_t duration_seconds = 0;
};

// `stop_datetime` is "YYYY-MM-DD HH:MM:SS" in local time; without a backup id the newest
// completed backup is the base.
[[nodiscard]] Result<PitrResult> restore_point_in_time(const std::optional<std::string>& backup_id,
                                                       std::string_view stop_datetime);
[[nodiscard]] base::Json pitr_result_to_json(const PitrResult& result);

// Whether the text is a valid date and time of day written exactly as "%Y-%m-%d %H:%M:%S".
[[nodiscard]] bool valid_stop_datetime(std::string_view text);

}  // namespace zentrix::backup
