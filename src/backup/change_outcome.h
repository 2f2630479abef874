#pragma once

// The outcome of the last backup and the last restore (config/change_outcome.h keeps
// every kind's), and what the backup module adds when they are read: a backup or restore
// record that says running while nobody holds the backup turn belongs to a run that was
// killed (records of older versions name no process); a restore also reads as
// interrupted while the mark it leaves until it completes is there (restore_mark.h): a
// restore that failed half way left the databases partly restored, whatever its own
// record says, until a later restore is done.

#include <string_view>
#include <vector>

#include "backup/turn.h"
#include "config/change_outcome.h"

namespace zentrix::backup {

using config::ChangeOutcome;
using config::ChangeState;
using config::change_outcome_line;
using config::change_outcome_to_json;
using config::change_state_text;
using config::kChangeOutcomesFile;

// A backup's or restore's record: the run that holds the outermost turn records; a
// nested run (the base restore of a point-in-time restore) leaves it to its caller.
class ChangeRecord : public config::ChangeRecord {
 public:
  using config::ChangeRecord::ChangeRecord;
  using config::ChangeRecord::begin;
  void begin(const BackupTurn& turn, std::string_view subject) {
    if (turn.outermost()) begin(subject);
  }
};

// Every kind's outcome as it stands now, in kind order (a kind never run is left out).
[[nodiscard]] std::vector<ChangeOutcome> read_change_outcomes();

}  // namespace zentrix::backup
