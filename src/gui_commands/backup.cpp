// Backups now and restores, the history, the binary-log shipping and the LAN folder
// check, for the page's backup screen. Backups, restores and the history answer the
// error's display text: the operator restoring a hospital's databases needs the detailed
// reason ("MySQL connection failed: ..."), not the short advice. The binlog status and
// shipping answer the short advice, as the settings screen shows it.

#include "backup/binlog.h"
#include "backup/change_outcome.h"
#include "backup/history.h"
#include "backup/lan_path.h"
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
  // The page asks before it restores a partial backup, and says so with allowPartial.
  const bool allow_partial = call.optional_boolean("allowPartial").value_or(false);
  std::vector<std::string> warnings;
  auto restored = backup::restore_from_backup(id, backup::RestoreOptions{.allow_partial = allow_partial, .warnings = &warnings});
  if (!restored || warnings.empty()) return encode_status(restored);
  // Restored, but not every object came back (a view that reads what the server no longer
  // holds): the page says so rather than a plain success.
  return encode(Json{{"warnings", warnings}});
}

Outcome restore_pitr(Call& call) {
  auto id = call.optional_text("backupId");
  const auto stop = call.text("stopDatetime");
  const bool allow_partial = call.optional_boolean("allowPartial").value_or(false);
  return encode_result(backup::restore_point_in_time(id, stop, allow_partial), backup::pitr_result_to_json);
}

Outcome get_backup_history(Call&) {
  auto records = backup::list_backups();
  if (!records) return display_error(records.error());
  Json out = Json::array();
  for (const auto& record : *records) out.push_back(backup::backup_record_to_json(record));
  return encode(out);
}

Outcome get_change_outcomes(Call&) {
  Json out = Json::array();
  for (const auto& outcome : backup::read_change_outcomes()) out.push_back(backup::change_outcome_to_json(outcome));
  return encode(out);
}

Outcome get_binlog_status(Call&) {
  auto status = backup::read_binlog_status();
  if (!status) return user_error(status.error());
  return encode(backup::binlog_status_to_json(*status));
}

Outcome ship_binlogs_lan(Call&) {
  auto shipped = backup::ship_binlogs_to_lan();
  if (!shipped) return user_error(shipped.error());
  return encode(backup::binlog_ship_result_to_json(*shipped));
}

Outcome validate_lan_path(Call& call) {
  const std::string path = call.text("path");
  if (auto checked = backup::validate_lan_path(path); !checked) return std::unexpected(std::move(checked.error()));
  return encode_null();
}

}  // namespace zentrix::gui_commands
