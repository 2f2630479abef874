#pragma once

// What a restore leaves while it changes the databases: a mark in the base folder naming
// the backup and the time it began, removed only when the restore completes. A restore
// that was killed, or that failed once it had begun to write, leaves the mark behind, so
// that the next start of the daemon or the window and the status commands can say that
// the databases may be half restored. The running restore holds a lock beside the mark:
// a mark whose lock is free belongs to a restore that is gone. A restore that finds such a
// mark carries it in its own: until one completes, the databases are as the restores cut
// off before it left them, and one that gives up having changed nothing gives it back.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::backup {

// One restore's scope in the calling thread. Scopes nest (a point-in-time restore restores
// its base backup): the outermost one owns the mark, so the mark stays until the whole
// job completes.
class RestoreMark {
 public:
  RestoreMark();
  ~RestoreMark();
  RestoreMark(const RestoreMark&) = delete;
  RestoreMark& operator=(const RestoreMark&) = delete;

  // Called just before the restore of `backup_id` first changes the databases: writes the
  // mark, once per outermost scope. A mark that cannot be written is the restore's failure.
  [[nodiscard]] Status write(std::string_view backup_id);
  // Whether the databases were changed yet at a stage.
  enum class Changed { Perhaps, Nothing };
  // Records, in the mark this thread wrote, where the job is: `state` completes "restore of
  // {id} was interrupted at {time} ..." and says what the databases hold. Nothing without a
  // mark; a state that cannot be recorded is the restore's failure, before it goes on.
  [[nodiscard]] Status stage(std::string_view state, Changed changed = Changed::Perhaps);
  // The job completed: the outermost scope removes the mark.
  void complete();
  // The job gave up having changed nothing (as a stage recorded `Changed::Nothing` says):
  // when the outermost scope ends, the mark of the restore cut off before it is put back,
  // if there was one, or the mark is removed.
  void changed_nothing();

 private:
  bool outermost_ = false;
};

// "restore of {id} was interrupted at {time}: the databases may be partly restored; run it
// again" (or, with the state recorded, "... at {time} {state}; run it again") while a mark
// is left by a restore that is no longer running; none otherwise.
[[nodiscard]] std::optional<std::string> interrupted_restore_notice();

}  // namespace zentrix::backup
