#pragma once

// The outcome of the last backup and the last restore, whoever ran it (the daemon's
// schedule or API, the window, the command line), kept in "last-changes.json" in the
// base folder so that every face reads the same thing after a lost link, a crash or a
// restart: running, done, failed, or interrupted.
//
// A run writes "running" once it holds the backup turn, and "done" or "failed" when it
// ends. A record that says running while nobody holds the turn belongs to a run that was
// killed: it reads as interrupted. A restore also reads as interrupted while the mark it
// leaves until it completes is there (restore_mark.h): a restore that failed half way
// left the databases partly restored, whatever its own record says, until a later
// restore is done.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/turn.h"
#include "error/app_error.h"
#include "base/json_fwd.h"

namespace zentrix::backup {

inline constexpr std::string_view kChangeOutcomesFile = "last-changes.json";

enum class ChangeState { Running, Done, Failed, Interrupted };
[[nodiscard]] std::string_view change_state_text(ChangeState state);  // "running", "done", ...

struct ChangeOutcome {
  std::string kind;     // "backup" or "restore"
  ChangeState state = ChangeState::Running;
  std::string subject;  // the backup's id, or what a point-in-time restore aimed at
  std::string started_at;  // RFC 3339, UTC
  std::string ended_at;    // empty while running or when interrupted
  std::string detail;      // what came of it, the error's text, or how it was cut off
};
[[nodiscard]] base::Json change_outcome_to_json(const ChangeOutcome& outcome);

// One run's record, inert until begun. The run that holds the outermost turn records; a
// nested run (the base restore of a point-in-time restore) leaves it to its caller.
class ChangeRecord {
 public:
  explicit ChangeRecord(std::string_view kind) : kind_(kind) {}
  ChangeRecord(const ChangeRecord&) = delete;
  ChangeRecord& operator=(const ChangeRecord&) = delete;
  // A record begun and never settled (an exception, a path that forgot) says failed.
  ~ChangeRecord();

  void begin(const BackupTurn& turn, std::string_view subject);
  // Writes done with `detail`, or failed with the error's text.
  void settle(const AppError* error, std::string_view detail);

 private:
  std::string kind_;
  std::optional<ChangeOutcome> begun_;
};

// The last backup and the last restore as they stand now, in that order (a kind never
// run is left out). A file that does not read gives none, and a warning in the log.
[[nodiscard]] std::vector<ChangeOutcome> read_change_outcomes();

// "interrupted — run it again: …" and the like, one line for an outcome, for the faces
// that print text.
[[nodiscard]] std::string change_outcome_line(const ChangeOutcome& outcome);

}  // namespace zentrix::backup
