// Backups now and restores, for the page's backup screen. Failures answer the error's
// display text: the operator restoring a hospital's databases needs the detailed reason
// ("MySQL connection failed: ..."), not the short advice.

#include "backup/history.h"
#include "backup/pitr.h"
#include "backup/restore.h"
#include "backup/run.h"
#include "gui_commands/handlers.h"

namespace zentrix::gui_commands {

Outcome start_backup(Call& call) {
  const auto type = backup::parse_backup_type(call.text("type"));
  // Only the exact lower-case words: "Full" is refused rather than guessed at.
  if (!type) return std::unexpected(std::string("Invalid backup type"));
  return encode_result(backup::run_backup(*type), backup::backup_result_to_json);
}

Outcome restore_backup(Call& call) {
  const auto id = call.text("backupId");
  return encode_status(backup::restore_from_backup(id));
}

Outcome restore_pitr(Call& call) {
  auto id = call.optional_text("backupId");
  const auto stop = call.text("stopDatetime");
  return encode_result(backup::restore_point_in_time(id, stop), backup::pitr_result_to_json);
}

}  // namespace zentrix::gui_commands
