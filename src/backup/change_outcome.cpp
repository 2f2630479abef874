#include "backup/change_outcome.h"

#include <algorithm>

#include <fmt/format.h>

#include "backup/restore_mark.h"

namespace zentrix::backup {

std::vector<ChangeOutcome> read_change_outcomes() {
  auto outcomes = config::read_change_outcomes();
  for (auto& o : outcomes) {
    if (o.kind != "backup" && o.kind != "restore") continue;
    if (o.state == ChangeState::Running && !backup_turn_taken()) {
      o.state = ChangeState::Interrupted;
      o.detail = fmt::format("the {} of {} stopped before it ended (the program was stopped or killed)", o.kind,
                             o.subject.empty() ? std::string("an unknown backup") : o.subject);
    }
    // A restore whose process is known to run now is running, whatever an earlier one left;
    // a record that says running and names no process (an older version's) is no proof.
    if (o.kind != "restore" || (o.state == ChangeState::Running && o.runner_pid != 0)) continue;
    // The databases are as the cut-off restore left them until a restore completes. The
    // notice names the restore that left the mark, which need not be the record's.
    if (auto notice = interrupted_restore_notice()) {
      if (o.state == ChangeState::Failed) {
        // A point-in-time restore's subject is "to the point in time ...".
        const std::string which = o.subject.empty()          ? std::string("of an unknown backup")
                                  : o.subject.starts_with("to ") ? o.subject
                                                                 : "of " + o.subject;
        *notice += fmt::format(" (the last restore, {}, failed: {})", which, o.detail);
      }
      o.state = ChangeState::Interrupted;
      o.subject.clear();
      o.detail = std::move(*notice);
    }
  }
  // A restore cut off while no record of it could be kept (a full disk, a file that did
  // not read and was written anew) still left its mark.
  const auto restore = std::ranges::find(outcomes, std::string_view("restore"), &ChangeOutcome::kind);
  if (restore == outcomes.end()) {
    if (auto notice = interrupted_restore_notice()) {
      const auto after_backup = std::ranges::find_if(outcomes, [](const ChangeOutcome& o) { return o.kind != "backup"; });
      outcomes.insert(after_backup, ChangeOutcome{"restore", ChangeState::Interrupted, "", "", "", std::move(*notice)});
    }
  }
  return outcomes;
}

}  // namespace zentrix::backup
