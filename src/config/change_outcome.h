#pragma once

// The outcome of the last long change of each kind (a backup, a restore, an image or
// build update, a start of services), whoever ran it (the daemon, the window, the command
// line), kept in "last-changes.json" in the base folder so that every face reads the same
// thing after a lost link, a crash or a restart: running, done, failed, or interrupted.
//
// A run writes "running" when it begins, with the process that runs it, and "done" or
// "failed" when it ends. A record that says running while its process is gone belongs to
// a run that was killed: it reads as interrupted. A later run of the same kind takes the
// kind's record; a run whose record a later one took leaves it to that one.
//
// The backup module adds what only it knows (the backup turn, a restore's mark): callers
// read the outcomes through backup::read_change_outcomes().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "error/app_error.h"

namespace zentrix::config {

inline constexpr std::string_view kChangeOutcomesFile = "last-changes.json";

// The kinds, in the order they are read and shown.
inline constexpr std::string_view kChangeKinds[] = {"backup", "restore", "update", "start"};

// Unknown: its record could not be read, or could not be written (a full disk).
enum class ChangeState { Running, Done, Failed, Interrupted, Unknown };
[[nodiscard]] std::string_view change_state_text(ChangeState state);  // "running", "done", ...

struct ChangeOutcome {
  std::string kind;     // one of kChangeKinds
  ChangeState state = ChangeState::Running;
  std::string subject;  // the backup's id, the service and its new image or build, ...
  std::string started_at;  // RFC 3339, UTC
  std::string ended_at;    // empty while running or when interrupted
  std::string detail;      // what came of it, the error's text, or how it was cut off
  // The process that runs it (its pid and start time, which name one process even after
  // the number is reused); 0 in records of older versions, which did not keep it.
  std::uint64_t runner_pid = 0;
  std::int64_t runner_started_ns = 0;
};
[[nodiscard]] base::Json change_outcome_to_json(const ChangeOutcome& outcome);

// One run's record, inert until begun.
class ChangeRecord {
 public:
  explicit ChangeRecord(std::string_view kind) : kind_(kind) {}
  ChangeRecord(const ChangeRecord&) = delete;
  ChangeRecord& operator=(const ChangeRecord&) = delete;
  // A record begun and never settled (an exception, a path that forgot) says failed.
  ~ChangeRecord();

  void begin(std::string_view subject);
  // Writes done with `detail`, or failed with the error's text.
  void settle(const AppError* error, std::string_view detail);
  // Writes done, or failed with `detail`.
  void settle_with(bool done, std::string_view detail);

 private:
  std::string kind_;
  std::optional<ChangeOutcome> begun_;
};

// The file's records in kind order (a kind never run is left out), a running one whose
// process is gone read as interrupted. A kind whose last record could not be written, or
// every kind when the file does not read, is Unknown with why.
[[nodiscard]] std::vector<ChangeOutcome> read_change_outcomes();

// "interrupted — run it again: …" and the like, one line for an outcome, for the faces
// that print text.
[[nodiscard]] std::string change_outcome_line(const ChangeOutcome& outcome);

}  // namespace zentrix::config
