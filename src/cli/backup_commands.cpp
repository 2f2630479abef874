// backup, restore and binlog.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>

#include "backup/restore.h"
#include "backup/change_outcome.h"
#include "backup/restore_mark.h"
#include "cli/commands.h"
#include "config/store.h"

namespace zentrix::cli {

namespace {

// Turns the parsed backup, restore and binlog commands into calls on the backup code and prints
// what comes back as reports and an exit status. Calls that can take long are announced by a
// flushed line first, and a callback prints their progress by tables. A restore has the longest
// path: argument checks, the backup history, a confirmation for a partial backup, and then one of
// two kinds of restore. Most printers are given their facts, but the ones for interrupted restores
// and for change outcomes fetch them from the backup code themselves.
std::string utc_minute(base::SysTime t) {
  // Flooring, not truncating, keeps the date right before 1970 too: 30 minutes before the epoch
  // floors to 1969-12-31 and leaves 23:30, where truncation would give 1970-01-01 and a negative
  // time.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  // Seconds are dropped, not rounded: 10:59:59 prints as 10:59.
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::minutes>(t - day)};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count());
}

// "  {what}: done/total" each time another tenth of the tables is done, and at the end.
backup::TableProgress progress_lines(const Console& c, std::string what) {
  // The callback keeps the last printed count in `shown`, which is why the lambda is mutable. It
  // holds the console by reference, so the console must outlive it.
  return [&c, what = std::move(what), shown = std::uint64_t{0}](std::uint64_t done, std::uint64_t total) mutable {
    // Integer division gives the tenth reached. With 25 tables, 1 and 2 stay in tenth 0 and print
    // nothing, 3 gives 30 / 25 = 1 and prints, 4 is still in tenth 1, and 5 gives 2 and prints.
    // Comparing done with total comes first, so 0 of 0 prints its line without a division by zero.
    if (done != total && done * 10 / total == shown * 10 / total) return;
    shown = done;
    c.out << fmt::format("  {}: {}/{}\n", what, done, total);
    c.out.flush();
  };
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a status is added. A value outside the three falls through to an empty cell.
Cell backup_status_cell(backup::BackupStatus status) {
  switch (status) {
    case backup::BackupStatus::Completed: return {"Completed", Colour::green};
    case backup::BackupStatus::Failed: return {"Failed", Colour::red};
    case backup::BackupStatus::InProgress: return {"In Progress", Colour::yellow};
  }
  return {};
}

// Two kinds of failure are kept apart: no result at all, reported with the error it carries, and a
// result whose success is false, reported as a plain failure line on the error stream.
int run_one_backup(const Console& c, backup::BackupType type, const BackupArgs& args) {
  // An upload that cannot happen is said before the run, not discovered after it.
  if (args.upload) {
    const auto config = config::load_config();
    if (!config) return c.error(config.error());
    // An empty path counts as no key, the same as an absent one.
    if (!config->gcs_credentials_path || config->gcs_credentials_path->empty()) {
      return c.error_text("--upload needs the hospital key, and none is configured on this server.");
    }
    if (!config->backup_enabled) {
      return c.error_text("--upload needs cloud backups, and they are switched off on this server (Enable Cloud Backups).");
    }
  }
  c.out << fmt::format("  Starting {} backup...\n", backup::backup_type_text(type));
  c.out.flush();
  // --db-only is inverted here: the option asks whether to include the server files, so leaving
  // the flag off includes them.
  auto result = backup::run_backup(
      type, backup::BackupOptions{.server_files = !args.db_only, .progress = progress_lines(c, "Tables dumped")});
  if (!result) return c.error(result.error());
  if (!result->success) {
    c.err << fmt::format("  {} Backup failed.\n", c.e("✗", bold_red));
    return kFailed;
  }
  c.line();
  c.out << fmt::format("  {} Backup completed!\n", c.s("✓", bold_green));
  c.out << fmt::format("  ID:       {}\n", result->backup_id);
  c.out << fmt::format("  Size:     {} MB\n", result->size_mb);
  c.out << fmt::format("  Duration: {}s\n", result->duration_seconds);
  c.line();
  if (args.upload) {
    // The history is read again after the run, and the record with this backup's id tells whether
    // the upload happened. A missing record counts as not uploaded. The command can therefore
    // still fail here after the completed lines above were printed.
    auto records = backup::list_backups();
    if (!records) return c.error(records.error());
    const auto it = std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.id == result->backup_id; });
    if (it == records->end() || !it->uploaded) {
      return c.error_text(fmt::format("Backup {} was saved locally but not uploaded.", result->backup_id));
    }
  }
  return 0;
}

}  // namespace

// Prints nothing when there is no notice, so callers need no check of their own.
void print_interrupted_restore(const Console& c) {
  if (const auto notice = backup::interrupted_restore_notice()) {
    c.out << fmt::format("  {} {}\n", c.s("RESTORE INTERRUPTED:", bold_red), *notice);
  }
}

// Backups and restores get a line in every state. Other kinds get one just while running,
// interrupted or unknown, so an update that is done prints nothing.
void print_change_outcomes(const Console& c) {
  for (const auto& outcome : backup::read_change_outcomes()) {
    // All three conditions are needed: an interrupted restore that names a subject goes on to the
    // general line below instead.
    if (outcome.kind == "restore" && outcome.state == backup::ChangeState::Interrupted && outcome.subject.empty()) {
      // The mark's own words for what the databases hold.
      c.out << fmt::format("  {} {}\n", c.s("RESTORE INTERRUPTED:", bold_red), outcome.detail);
      continue;
    }
    // An update's or start's end is the service's own row; only one still running, cut
    // off or not known asks something here.
    using backup::ChangeState;
    const bool backup_kind = outcome.kind == "backup" || outcome.kind == "restore";
    const bool asks = outcome.state == ChangeState::Running || outcome.state == ChangeState::Interrupted ||
                      outcome.state == ChangeState::Unknown;
    if (!backup_kind && !asks) continue;
    // Red marks every state but Running and Done, so a running update keeps a plain label while an
    // interrupted one turns red.
    const bool bad = outcome.state != ChangeState::Running && outcome.state != ChangeState::Done;
    std::string label = fmt::format("LAST {}:", outcome.kind);
    // The unsigned char parameter matters: std::toupper is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes. "LAST backup:" becomes "LAST
    // BACKUP:".
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char ch) { return std::toupper(ch); });
    c.out << fmt::format("  {} {}\n", bad ? c.s(label, bold_red) : label, backup::change_outcome_line(outcome));
  }
}

// Rows keep the order in which the records arrive, with no sorting here, and the dates are in UTC,
// not the server's local time.
void print_backup_history(const Console& c, const std::vector<backup::BackupRecord>& records) {
  if (records.empty()) {
    c.line(c.s("No backup history found.", yellow));
    return;
  }
  c.line();
  c.line(c.s("BACKUP HISTORY", bold_green));
  c.line();
  Table table{{{"ID"}, {"Type"}, {"Status"}, {"Size"}, {"Date"}, {"Uploaded"}}, {}};
  for (const auto& r : records) {
    table.rows.push_back({{r.id},
                          {std::string(backup::backup_type_display(r.type))},
                          backup_status_cell(r.status),
                          {fmt::format("{} MB", r.size_mb)},
                          {utc_minute(r.created_at)},
                          {r.uploaded ? "Yes" : "No"}});
  }
  c.table(table);
  c.line();
}

// A full backup runs when no sub-command is given as well as when the full one is. The list form
// returns before that point and starts no backup.
int backup_command(const Console& c, const BackupArgs& args) {
  // The optional is tested before the variant inside it is read, since dereferencing an empty one
  // is undefined.
  if (args.command && std::holds_alternative<BackupList>(*args.command)) {
    // Refused before the history is read, so that the flag is not silently ignored.
    if (std::get<BackupList>(*args.command).remote) return c.error_text("--remote is not supported");
    auto records = backup::list_backups();
    if (!records) return c.error(records.error());
    print_interrupted_restore(c);
    print_backup_history(c, *records);
    return 0;
  }
  const bool partial = args.command && std::holds_alternative<BackupPartial>(*args.command);
  return run_one_backup(c, partial ? backup::BackupType::Partial : backup::BackupType::Full, args);
}

namespace {

// What a restore left out without failing, one line each.
void print_restore_warnings(const Console& c, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) c.out << fmt::format("  {} {}\n", c.s("Warning:", yellow), warning);
}

// Whether a partial backup may be restored: confirmed on a terminal or by --allow-partial.
// A refusal or a "no" is the command's exit status.
std::optional<int> refuse_unconfirmed_partial(const Console& c, const RestoreArgs& args, const AskFn& ask,
                                              const std::string& id) {
  // The warning is printed even with --allow-partial, which skips the question but not the notice.
  // An empty return value means go ahead; a value is the exit status to end with.
  c.out << fmt::format("  {} Backup {} is a partial backup: it holds the structure of the tables but none of "
                       "their rows, so restoring it empties every table in its databases.\n",
                       c.s("Warning:", yellow), id);
  c.out.flush();
  if (args.allow_partial) return std::nullopt;
  // Three answers can come back: nothing without a terminal, false for no and true for yes. The
  // optional is tested first and its content second; testing just the optional would take a "no"
  // for consent.
  const auto yes = ask("  Restore it and empty every table?");
  if (!yes) {
    return c.error_text(fmt::format(
        "Backup {} was not restored: a partial backup empties every table, and without a terminal to confirm "
        "it is restored only with --allow-partial.",
        id));
  }
  if (!*yes) {
    c.out << "  Cancelled: nothing was restored.\n\n";
    return kFailed;
  }
  return std::nullopt;
}

}  // namespace

// No restore is started until the arguments are checked, the history is read and a partial backup
// is confirmed, so each return before that ends the command with no restore begun.
int restore_command(const Console& c, const RestoreArgs& args, const AskFn& ask) {
  // Which of the two was meant cannot be guessed, and the wrong one replaces the databases.
  if (args.latest && args.backup_id) {
    return c.error_text(fmt::format("Give a backup ID or --latest, not both (ID {} with --latest).", *args.backup_id));
  }
  // A point-in-time restore may come without a base, since the latest backup is then used. A plain
  // restore must name a backup or ask for the latest.
  if (!args.pitr && !args.latest && !args.backup_id) {
    c.err << fmt::format("{} Specify a backup ID or use --latest\n", c.e("Error:", bold_red));
    return kFailed;
  }
  auto records = backup::list_backups();
  if (!records) return c.error(records.error());
  // A partial backup, named by its id, is confirmed first, whether restored alone or as the
  // base of a point-in-time restore ("the latest" is never a partial one).
  bool partial_confirmed = false;
  if (args.backup_id && !args.latest) {
    // An id that is not in the history is not refused here: it goes on with partial_confirmed
    // still false, and the restore call decides about it.
    const auto named = std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.id == *args.backup_id; });
    if (named != records->end() && named->type == backup::BackupType::Partial) {
      // The test is whether a status is present, not what its value is.
      if (auto refused = refuse_unconfirmed_partial(c, args, ask, *args.backup_id)) return *refused;
      partial_confirmed = true;
    }
  }
  if (args.pitr) {
    // An empty base stands for the latest backup, both in the line printed below and in the call.
    const auto base = args.latest ? std::nullopt : args.backup_id;
    c.out << fmt::format("  Point-in-time recovery to {} ...\n", c.s(*args.pitr, cyan));
    c.out << fmt::format("  Base backup: {}\n", c.s(base.value_or("latest"), cyan));
    c.out.flush();
    auto result = backup::restore_point_in_time(base, *args.pitr, partial_confirmed);
    if (!result) return c.error(result.error());
    c.line();
    print_restore_warnings(c, result->restore_warnings);
    // A warning takes the place of the completed line. The figures that follow are printed either
    // way, so the time replayed until can be compared with the target time.
    if (result->warning) {
      c.out << fmt::format("  {} Point-in-time recovery stopped short of the target: {}\n", c.s("Warning:", yellow),
                           *result->warning);
    } else {
      c.out << fmt::format("  {} Point-in-time recovery completed!\n", c.s("✓", bold_green));
    }
    c.out << fmt::format("  Base backup restored: {}\n", c.s(result->backup_restored, cyan));
    c.out << fmt::format("  Binlogs applied:      {}\n", c.s(std::to_string(result->binlogs_applied), cyan));
    c.out << fmt::format("  Target time:          {}\n", c.s(result->stop_datetime, cyan));
    c.out << fmt::format("  Replayed until:       {}\n", c.s(result->replayed_until, cyan));
    c.out << fmt::format("  Duration:             {}s\n", result->duration_seconds);
    c.line();
    return 0;
  }
  std::string id;
  if (args.latest) {
    // Null means that no backup was found to restore. The id is copied into a string of its own,
    // so the steps below do not depend on the pointer.
    const auto* latest = backup::latest_full_backup(*records);
    if (!latest) {
      c.err << fmt::format("{} No completed backups found.\n", c.e("Error:", bold_red));
      return kFailed;
    }
    id = latest->id;
  } else {
    // The optional is known to hold a value here: the point-in-time path has returned, --latest is
    // off, and the check near the top refused a command with none of the three.
    id = *args.backup_id;
  }
  c.out << fmt::format("  Restoring backup {}...\n", c.s(id, cyan));
  c.out.flush();
  std::vector<std::string> warnings;
  // Warnings come back through the pointer, so the vector is declared before the call and outlives
  // it. Passing partial_confirmed rather than args.allow_partial limits the permission to a backup
  // that the history lists as partial and that passed the confirmation.
  if (auto restored = backup::restore_from_backup(
          id, backup::RestoreOptions{.allow_partial = partial_confirmed,
                                     .progress = progress_lines(c, "Tables restored"),
                                     .warnings = &warnings});
      !restored) {
    return c.error(restored.error());
  }
  c.line();
  print_restore_warnings(c, warnings);
  // Warnings do not fail the restore: with two of them the line ends in ", with 2 warning(s)
  // above" instead of an exclamation mark.
  c.out << fmt::format("  {} Restore completed{}\n", c.s("✓", bold_green),
                       warnings.empty() ? std::string("!") : fmt::format(", with {} warning(s) above", warnings.size()));
  c.line();
  return 0;
}

// Absent facts show the shared placeholder. The position is tested for presence, not value, so a
// position of 0 prints as 0 and stays distinct from an unknown one.
void print_binlog_status(const Console& c, const backup::BinlogStatus& s) {
  c.line();
  c.line(c.s("BINLOG STATUS", bold_green));
  c.line();
  const std::string missing(kMissing);
  Table table{{{"Property"}, {"Value"}}, {}};
  table.rows.push_back({{"LAN Enabled"}, yes_no(s.lan_enabled)});
  table.rows.push_back({{"Current Master File"}, {s.current_master_file.value_or(missing)}});
  table.rows.push_back({{"Current Master Position"},
                        {s.current_master_position ? std::to_string(*s.current_master_position) : missing}});
  table.rows.push_back({{"Files Pending"}, {std::to_string(s.files_pending)}});
  table.rows.push_back({{"LAN Last Shipped"}, {s.lan_last_shipped_file.value_or(missing)}});
  table.rows.push_back({{"LAN Last Shipped At"}, {s.lan_last_shipped_at ? utc_minute(*s.lan_last_shipped_at) : missing}});
  table.rows.push_back({{"LAN Total Shipped"}, {std::to_string(s.lan_total_shipped)}});
  // Without a recorded error this row is left out, rather than shown with the placeholder.
  if (s.lan_last_error) table.rows.push_back({{"LAN Last Error"}, {*s.lan_last_error, Colour::red}});
  c.table(table);
  c.line();
}

// The list of errors alone decides the heading. The counts are printed in both cases, since some
// files may have been shipped in a run that also had errors.
void print_binlog_ship(const Console& c, const backup::BinlogShipResult& r) {
  c.line();
  if (r.errors.empty()) {
    c.out << fmt::format("  {} Binlog LAN shipping completed!\n", c.s("✓", bold_green));
  } else {
    c.out << fmt::format("  {} Binlog LAN shipping failed: the logs below were not all shipped.\n", c.s("✗", bold_red));
  }
  Table table{{{"Metric"}, {"Value"}}, {}};
  table.rows.push_back({{"Files Shipped"}, {std::to_string(r.files_shipped)}});
  table.rows.push_back({{"Bytes Shipped"}, {fmt::format("{} KB", r.bytes_shipped / 1024)}});
  table.rows.push_back({{"Duration"}, {fmt::format("{}s", r.duration_seconds)}});
  if (!r.errors.empty()) table.rows.push_back({{"Errors"}, {fmt::format("{}", fmt::join(r.errors, "; "))}});
  c.table(table);
  c.line();
}

// Status is handled in full first, and what remains is shipping. Both have two layers of failure:
// no result at all, or a result that is printed and then still fails the command.
int binlog_command(const Console& c, const BinlogArgs& args) {
  if (args.command == BinlogCommand::Status) {
    auto status = backup::read_binlog_status();
    if (!status) return c.error(status.error());
    print_binlog_status(c, *status);
    // The table is printed before this test, so the LAN rows are still shown when the current log
    // is unknown.
    if (!status->unknown_because) return 0;
    // A "—" for the current log or a pending count of 0 is then no answer: said so.
    c.out << fmt::format("  {} Could not tell the current binary log or the logs pending, because {}\n",
                         c.s("✗", bold_red), *status->unknown_because);
    c.line();
    return kFailed;
  }
  c.out << "  Shipping binlogs to LAN...\n";
  c.out.flush();
  auto shipped = backup::ship_binlogs_to_lan();
  if (!shipped) return c.error(shipped.error());
  print_binlog_ship(c, *shipped);
  // A log that could not be shipped waits for the next run: the operator's run failed.
  return shipped->errors.empty() ? 0 : kFailed;
}

}  // namespace zentrix::cli
