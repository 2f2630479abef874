#pragma once

// Point-in-time restore: a completed backup is restored, then the binary logs shipped to
// the LAN path are replayed from where that backup's dump began up to the stop time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/json_fwd.h"
#include "error/app_error.h"

namespace zentrix::backup {

struct PitrResult {
  std::string backup_restored;
  std::uint32_t binlogs_applied = 0;
  std::string stop_datetime;
  std::uint64_t duration_seconds = 0;
  // How far the databases now reach, in local time: the last event of the newest shipped
  // log replayed, or the base backup's time when none was.
  std::string replayed_until;
  // Set when the target lies beyond that: changes after it are not in the restore.
  std::optional<std::string> warning;
  // What the base restore left out without failing (a view over a table that is gone).
  std::vector<std::string> restore_warnings;
};

// `stop_datetime` is "YYYY-MM-DD HH:MM:SS" in local time; without a backup id the newest
// completed full backup is the base. A partial base is refused unless `allow_partial`, as
// a plain restore refuses it (check_partial_confirmed), before anything is restored.
[[nodiscard]] Result<PitrResult> restore_point_in_time(const std::optional<std::string>& backup_id,
                                                       std::string_view stop_datetime, bool allow_partial = false);
[[nodiscard]] base::Json pitr_result_to_json(const PitrResult& result);

// Whether the text is a valid date and time of day written exactly as "%Y-%m-%d %H:%M:%S".
[[nodiscard]] bool valid_stop_datetime(std::string_view text);

}  // namespace zentrix::backup
