// The command-line grammar. Each command's own options stand between its name and the
// name of its sub-command (`backup --upload full`, never `backup full --upload`): CLI11's
// default, with no fall-through to the parent. Only the two global flags may stand
// anywhere; a pre-pass takes them out before the parser sees the rest.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <charconv>
#include <filesystem>
#include <functional>
#include <sstream>
#include <system_error>

#include "cli/cli.h"

namespace zentrix::cli {

namespace {

// Each flag is named twice below, in the pre-pass that acts on it and in the registration that
// puts it before CLI11; the constants keep the two spellings the same.
constexpr std::string_view kMinimizedFlag = "--minimized";
constexpr std::string_view kElevatedRestartFlag = "--elevated-restart";

// Digits only, and a value that fits 64 bits: CLI11's own conversion takes "-1" (as the
// largest value), hex and octal.
const CLI::Validator& unsigned_decimal() {
  // CLI11 takes a returned text as the failure message and an empty one as acceptance.
  // `from_chars` must consume the whole text: "12a" stops at the "a", so `ptr` is not the end;
  // "-1" fails because an unsigned target takes no sign; 18446744073709551616 is one past the
  // largest value and sets `ec`.
  static const CLI::Validator v(
      [](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const auto* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, value);
        if (text.empty() || ec != std::errc() || ptr != end) return "not an unsigned integer: " + text;
        return {};
      },
      "", "unsigned");
  return v;
}

// Converts text that `unsigned_decimal` has already accepted, which is why the result of
// `from_chars` is not looked at: unchecked text such as "x" would come out as 0. Register each
// option read through this with `number_option`. An option that was not given stays empty, so the
// caller can tell it from 0.
std::optional<std::uint64_t> to_u64(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// Value names in help are the field names in upper case.
CLI::Option* text_option(CLI::App* app, const std::string& names, std::optional<std::string>& target,
                         const std::string& value_name, const std::string& help) {
  return app->add_option(names, target, help)->type_name(value_name);
}

CLI::Option* number_option(CLI::App* app, const std::string& names, std::optional<std::string>& target,
                           const std::string& value_name, const std::string& help) {
  // The target stays a string, so the check sees the digits as they were typed; `to_u64` makes the
  // number later, when the command is built.
  return text_option(app, names, target, value_name, help)->check(unsigned_decimal());
}

// Every command that has sub-commands gets a `help` sub-command that shows its help (or
// that of a named sub-command below it).
struct HelpRequest {
  // CLI11 keeps a reference to `names` and fills it during the parse, so a request must stay at
  // the same address from its registration until the parse is done.
  CLI::App* sub = nullptr;
  std::vector<std::string> names;
};

void add_help_command(CLI::App* parent, std::vector<HelpRequest>& requests) {
  // The reference from `back()` is bound into the parser below. A later `push_back` that made the
  // vector grow would move the requests and leave CLI11 writing to freed memory, so the caller
  // reserves room for them all first.
  requests.push_back({});
  auto& request = requests.back();
  request.sub = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  request.sub->add_option("COMMAND", request.names, "The subcommand whose help to show");
}

constexpr std::string_view kShortAbout = "Zelv Zentrix — Hospital Deployment Control Center";

// One set of targets shared by all sub-commands. That works because at most one top-level command
// is accepted per run, so a slot has one meaning at a time: `flag_a` is `--db-only` for backup,
// `--latest` for restore and `--check` for self-update. Two options of the same command must not
// share a slot.
struct Values {
  bool json = false, speed = false, flag_a = false, flag_b = false, flag_c = false;
  std::string service;
  std::optional<std::string> opt_service, since, until, path, to, backup_id, pitr;
  std::optional<std::string> lines, tail, offset, limit;
  std::vector<std::string> services;  // none: all
  bool remote = false;
  bool move_base_folder = false;
};

}  // namespace

// Works in stages: the pre-pass lifts out the global flags, the grammar is declared, CLI11 parses
// into `v` and the locals, and the chosen command is built from them. Parse errors, help, version
// and a bare group return early with text and an exit code; only the last return fills
// `outcome.cli`. The options and the build functions refer to locals of this function, so nothing
// of the parser may outlive the call.
ParseOutcome parse_command_line(const std::vector<std::string>& raw_args) {
  Cli cli;
  std::vector<std::string> args;
  bool past_separator = false;
  for (std::size_t i = 0; i < raw_args.size(); ++i) {
    const auto& a = raw_args[i];
    // Index 0 is the program's name and is never read as a flag. After a `--` the rest are plain
    // values, so `--minimized` there is passed on as text. The `--` itself is kept, since the
    // parser needs it too. Example: `logs --minimized zelv-orv` reaches the parser as `logs
    // zelv-orv`.
    if (i > 0 && !past_separator) {
      if (a == "--") past_separator = true;
      if (a == kMinimizedFlag) {
        cli.minimized = true;
        continue;
      }
      if (a == kElevatedRestartFlag) {
        cli.elevated_restart = true;
        continue;
      }
    }
    args.push_back(a);
  }
  // The last part of the path only, so help shows the bare program name however it was started.
  const std::string program =
      args.empty() ? std::string("zelv-zentrix") : std::filesystem::path(args.front()).filename().string();

  CLI::App app{
      "Control center for managing Zelv hospital Docker deployments.\n"
      "Run without arguments to launch the GUI (on a server with no display: the terminal setup), or use "
      "subcommands for CLI mode.",
      program};
  // Asking for the version ends the parse with an exception, as help does, and so leaves through
  // the catch below with exit code 0.
  app.set_version_flag("-V,--version", std::string(kVersionLine));
  // Zero is allowed because a bare run is valid; the upper limit of one is what lets the commands
  // share `Values`.
  app.require_subcommand(0, 1);
  // Never read: the pre-pass has already taken these flags out and set the fields of `cli`. They
  // are registered so that the parser knows them and the help can describe the first one.
  bool unused_flag = false;
  app.add_flag(std::string(kMinimizedFlag), unused_flag,
               "Launch the GUI minimized to the system tray (used by the login autostart entry so the tray health "
               "indicator appears at boot without a window)");
  // The empty group name is CLI11's way to keep an option out of the help.
  app.add_flag(std::string(kElevatedRestartFlag), unused_flag,
               "Internal: set only on the elevated copy that `restart_as_admin` spawns. It tells the GUI "
               "single-instance lock that the process it is contending with is the *outgoing* one and will exit "
               "shortly, so it should wait for the handoff instead of treating it as a duplicate. Hidden because it "
               "is never meaningful to pass by hand")
      ->group("");

  Values v;
  std::vector<HelpRequest> help_requests;
  // One place for each `add_help_command` call: backup, binlog, service, log-file, jars and the
  // program itself. Adding another group with help means raising this number, or the references
  // held by the parser go stale.
  help_requests.reserve(6);
  std::optional<CliCommand> command;
  // Each sub-command's conversion, run for the one that was given.
  std::vector<std::pair<CLI::App*, std::function<CliCommand()>>> builders;
  // Registers a command together with the function that turns the parsed values into its struct.
  // The function only runs after the parse, so it may capture `v` and the locals by reference
  // before they hold anything.
  auto sub = [&](const char* name, const char* about, std::function<CliCommand()> build) {
    auto* s = app.add_subcommand(name, about);
    builders.emplace_back(s, std::move(build));
    return s;
  };
  const std::string service_help = "Service name (e.g. zelv-orv)";

  auto* detect = sub("detect", "Scan for existing Zelv Docker deployment", [&] { return DetectCmd{v.json}; });
  detect->add_flag("--json", v.json, "Output as JSON");
  sub("status", "Show status of all Zelv services", [] { return StatusCmd{}; });
  // The same words in both deployment modes: a service is a container or a native one.
  const std::string control_help = "Service name (a container, or a native service), or \"all\"";
  auto* start = sub("start", "Start a service (or \"all\")", [&] { return StartCmd{v.service}; });
  start->add_option("SERVICE", v.service, control_help)->required();
  auto* stop = sub("stop", "Stop a service (or \"all\")", [&] { return StopCmd{v.service}; });
  stop->add_option("SERVICE", v.service, control_help)->required();
  auto* restart = sub("restart", "Restart a service (or \"all\")", [&] { return RestartCmd{v.service}; });
  restart->add_option("SERVICE", v.service, control_help)->required();

  // The 100 here is the value used when `-n` is missing. The `default_str("100")` below only
  // changes what the help shows, so the two must be changed together.
  auto* logs = sub("logs", "Show a service's logs (its container's, or its native log file)",
                   [&] { return LogsCmd{v.service, to_u64(v.lines).value_or(100), v.since, v.until}; });
  logs->add_option("SERVICE", v.service, "Service name (a container, or a native service)")->required();
  number_option(logs, "-n,--lines", v.lines, "LINES", "Number of lines to show")->default_str("100");
  text_option(logs, "--since", v.since, "SINCE",
              "Show logs since (e.g. \"2h\", \"1d\", \"2026-03-04T10:00:00\", or Unix timestamp)");
  text_option(logs, "--until", v.until, "UNTIL",
              "Show logs until (e.g. \"2h\", \"1d\", \"2026-03-04T10:00:00\", or Unix timestamp)");

  // Uses `opt_service` and not `service`, so that an omitted name arrives as empty instead of as
  // an empty string.
  auto* health = sub("health", "Check health of services", [&] { return HealthCmd{v.opt_service}; });
  health->add_option("SERVICE", v.opt_service, "Specific service name (omit for all)");

  // Stays empty for a plain `backup`, which is a valid command with its own flags. The builder
  // captures it by reference and sees the sub-command that is filled in after the parse.
  std::optional<BackupCommand> backup_command;
  auto* backup = sub("backup", "Backup operations", [&] { return BackupArgs{backup_command, v.flag_a, v.flag_b}; });
  backup->require_subcommand(0, 1);
  backup->add_flag("--db-only", v.flag_a, "Backup only databases (no data dirs)");
  backup->add_flag("--upload", v.flag_b, "Upload to GCS after backup");
  auto* backup_full = backup->add_subcommand("full", "Run a full backup");
  auto* backup_partial = backup->add_subcommand("partial", "Run a partial backup (important tables only)");
  auto* backup_list = backup->add_subcommand("list", "List backup history");
  backup_list->add_flag("--remote", v.remote, "Show remote GCS backups");
  add_help_command(backup, help_requests);

  // The fields are filled by position: id, latest, databases only, point in time, allow partial.
  // Three of them are plain bools, so a swapped pair would compile and change the meaning without
  // a warning. Neither the id nor `--latest` is required here, and both may be given; the command
  // receives them as they came.
  auto* restore = sub("restore", "Restore from a backup",
                      [&] { return RestoreArgs{v.backup_id, v.flag_a, v.flag_b, v.pitr, v.flag_c}; });
  restore->add_option("BACKUP_ID", v.backup_id, "Backup ID to restore");
  restore->add_flag("--latest", v.flag_a, "Restore the latest backup");
  // Taken for scripts written for it: a restore never writes a backup's server files back.
  restore->add_flag("--db-only", v.flag_b,
                    "Restore only databases (what every restore does: a backup's server files are never written back)");
  restore->add_flag("--allow-partial", v.flag_c,
                    "Restore a partial (structure-only) backup without asking, emptying every table it holds");
  text_option(restore, "--pitr", v.pitr, "PITR",
              "Point-in-time recovery: restore backup + replay binlogs up to this timestamp. Format: \"YYYY-MM-DD "
              "HH:MM:SS\" (e.g. \"2026-05-28 14:30:00\")");

  // `Status` is only a starting value. A bare `binlog` does not run it, because the check for
  // groups without a sub-command returns first.
  BinlogCommand binlog_command = BinlogCommand::Status;
  auto* binlog = sub("binlog", "Binlog shipping operations", [&] { return BinlogArgs{binlog_command}; });
  binlog->require_subcommand(0, 1);
  auto* binlog_ship = binlog->add_subcommand("lan-ship", "Ship binlog files to LAN network share");
  auto* binlog_status = binlog->add_subcommand("status", "Show binlog shipping status");
  add_help_command(binlog, help_requests);

  sub("info", "Show zentrix configuration info", [] { return InfoCmd{}; });
  sub("version", "Show version", [] { return VersionCmd{}; });

  ServiceCommand service_command = ServiceCommand::Status;
  auto* service = sub("service", "Manage the zelv-zentrix system service (install/uninstall/start/stop/status)",
                      [&] { return ServiceArgs{service_command, v.move_base_folder}; });
  service->require_subcommand(0, 1);
  // Pairs each sub-command with its enum value, so one loop after the parse can find the chosen
  // one. The braces are evaluated in order, which is also the order in which the sub-commands are
  // registered.
  const std::pair<ServiceCommand, CLI::App*> service_subs[] = {
      {ServiceCommand::Install, service->add_subcommand("install", "Install zelv-zentrix as a system service")},
      {ServiceCommand::Uninstall, service->add_subcommand("uninstall", "Uninstall the zelv-zentrix system service")},
      {ServiceCommand::Start, service->add_subcommand("start", "Start the zelv-zentrix system service")},
      {ServiceCommand::Stop, service->add_subcommand("stop", "Stop the zelv-zentrix system service")},
      {ServiceCommand::Status, service->add_subcommand("status", "Show system service status")},
  };
  // Index 0 is `install`. Putting another entry first in the table would move this flag to that
  // sub-command.
  service_subs[0].second->add_flag("--move-base-folder", v.move_base_folder,
                                    "Move the boot task from the base folder it runs the daemon with to this one");
  add_help_command(service, help_requests);

  // Has no default, and the builder dereferences it. That holds because a bare `log-file` and
  // `log-file help` both return before any builder runs, and each remaining sub-command sets it. A
  // new sub-command needs its own assignment after the parse.
  std::optional<LogFileCommand> log_file_command;
  auto* log_file = sub("log-file", "Read host log files (not Docker container logs)",
                       [&] { return LogFileArgs{*log_file_command}; });
  log_file->require_subcommand(0, 1);
  auto* lf_sources = log_file->add_subcommand("sources", "List known log source directories");
  auto* lf_list = log_file->add_subcommand("list", "List log files in a directory");
  text_option(lf_list, "--path", v.path, "PATH", "Directory path to scan (omit to scan all known sources)");
  auto* lf_read = log_file->add_subcommand("read", "Read a log file");
  std::string read_path;
  lf_read->add_option("PATH", read_path, "Path to the log file")->required();
  // Unlike `logs -n`, these three get no default here: a missing one reaches the command as empty.
  number_option(lf_read, "-n,--tail", v.tail, "TAIL", "Number of lines to show from the end");
  number_option(lf_read, "--offset", v.offset, "OFFSET", "Line offset for pagination");
  number_option(lf_read, "--limit", v.limit, "LIMIT", "Number of lines per page");
  add_help_command(log_file, help_requests);

  auto* network = sub("network", "Check internet connectivity and speed", [&] { return NetworkCmd{v.speed, v.json}; });
  network->add_flag("--speed", v.speed, "Run full speed test (download + upload)");
  network->add_flag("--json", v.json, "Output as JSON");
  sub("pull", "Pull hospital settings from cloud", [] { return PullCmd{}; });
  // No names means "all". Otherwise the words are joined with commas, so `a b,c` becomes "a,b,c",
  // and `pull_jar_names` later splits that one string: spaces and commas may be mixed.
  auto* pull_jars = sub("pull-jars", "Pull latest JARs from GCS (native deployment mode)",
                        [&] { return PullJarsCmd{v.services.empty() ? "all" : fmt::format("{}", fmt::join(v.services, ","))}; });
  pull_jars->add_option("SERVICES", v.services,
                        "Service names (several, or a comma-separated list) or \"all\" (default: all)");
  sub("jar-updates", "Check for available JAR updates", [] { return JarUpdatesCmd{}; });
  auto* update = sub("update", "Update a native service (stop → pull new JAR → start)",
                     [&] { return UpdateCmd{v.service}; });
  update->add_option("SERVICE", v.service, service_help)->required();
  auto* rollback = sub("rollback",
                       "Rollback a native service one step in its manifest history (or to a specific historical JAR "
                       "file with `--to`)",
                       [&] { return RollbackCmd{v.service, v.to}; });
  rollback->add_option("SERVICE", v.service, service_help)->required();
  text_option(rollback, "--to", v.to, "TO",
              "Roll back to this historical JAR file name instead of one step (it must be in the manifest's history)");

  // Dereferenced by the builder under the same rule as `log_file_command`: a bare `jars` never
  // gets that far.
  std::optional<JarsCommand> jars_command;
  auto* jars = sub("jars", "Manage the per-service JAR history (list, prune)", [&] { return JarsArgs{*jars_command}; });
  jars->require_subcommand(0, 1);
  auto* jars_info = jars->add_subcommand("info", "Show the JAR manifest for a service (active + pending + history)");
  jars_info->add_option("SERVICE", v.service, service_help)->required();
  auto* jars_gc = jars->add_subcommand(
      "gc", "Prune old JAR versions per `jar_history_keep` (defaults to 3). Never removes the currently-active or "
            "pending JAR");
  jars_gc->add_option("SERVICE", v.service, service_help)->required();
  add_help_command(jars, help_requests);

  // With neither flag both fields are false; what is seeded then is for the command to decide, not
  // the grammar.
  auto* seed = sub("seed", "Seed databases and report templates for a fresh install",
                   [&] { return SeedCmd{v.flag_a, v.flag_b}; });
  seed->add_flag("--db", v.flag_a,
                 "Seed only the databases (zelv_config, ref_data, charge categories, document master)");
  seed->add_flag("--templates", v.flag_b, "Seed only the Jasper report templates (download from GCS)");
  auto* seed_master = sub("seed-master-data",
                          "Seed master-data catalogues (e.g. radiology services) — user-triggered, never runs on "
                          "first-install. Idempotent on (name, s_class, type)",
                          [&] { return SeedMasterDataCmd{v.flag_c}; });
  seed_master->add_flag("--radiology", v.flag_c, "Seed the curated radiology services catalogue");
  sub("daemon", "Run in daemon mode (background service)", [] { return DaemonCmd{}; });
  auto* setup = sub("setup",
                    "Interactive setup in the terminal: installs the hospital deployment on this server, or adopts "
                    "one that already runs here. A bare `zelv-zentrix` runs it on a server with no display",
                    [&] { return SetupCmd{v.flag_a}; });
  setup->add_flag("--connect-only", v.flag_a,
                  "For a server that already runs the hospital services in Docker: read the running setup and run "
                  "the manager in full (token server, telemetry, logs, backups) without changing the deployment; "
                  "stops when no existing setup is found");
  sub("sync",
      "Compare this server's settings with the hospital's cloud record and decide, one property at a time, which "
      "value is right. Env files are only changed after you confirm; every change goes to the audit log",
      [] { return SyncCmd{}; });
  auto* self_update = sub("self-update",
                          "Update zelv-zentrix itself to the latest release of this machine's channel: download, "
                          "SHA-256 check, install (\".deb\" package); the background service restarts on the new "
                          "version and the configuration stays",
                          [&] { return SelfUpdateCmd{v.flag_a, v.flag_b}; });
  self_update->add_flag("--check", v.flag_a, "Only show whether an update is available");
  self_update->add_flag("-y,--yes", v.flag_b, "Don't ask before installing");
  // Added straight to the parser and not through `sub`, so it has no builder. A `help` run has to
  // return before the builders are reached.
  add_help_command(&app, help_requests);

  ParseOutcome outcome;
  std::ostringstream out, err;
  // The pointers lead into the strings of `args`, which must not change until the parse is done.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  // An empty argument list still needs a first entry, because the parser takes it as the program's
  // name.
  if (argv.empty()) argv.push_back("zelv-zentrix");
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // "-h" shows the short about, "--help" the long one; sub-commands have one about each.
    if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr &&
        std::find(args.begin(), args.end(), "--help") == args.end()) {
      app.description(std::string(kShortAbout));
    }
    // `exit` writes help and version to `out` and errors to `err`. CLI11 has a different code for
    // each kind of error; all of them become 2 here, while help and version stay 0.
    outcome.exit_code = app.exit(e, out, err) == 0 ? 0 : 2;
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // Answers `help` before the groups are checked and the commands are built. The walk starts at
  // the command that owns the `help` and goes down one level for each name given.
  for (const auto& request : help_requests) {
    if (!request.sub->parsed()) continue;
    const CLI::App* target = request.sub->get_parent();
    std::string prefix;
    // Collects the names above the starting command, outermost first, for the usage line. For
    // `backup help full` this gives the program's name; the loop below then adds "backup" and
    // moves to `full`, so the help is headed "zelv-zentrix backup full".
    for (const CLI::App* p = target->get_parent(); p != nullptr; p = p->get_parent()) {
      prefix = prefix.empty() ? p->get_name() : p->get_name() + " " + prefix;
    }
    for (const auto& name : request.names) {
      const CLI::App* next = nullptr;
      // The lookup throws for an unknown name. The exception is dropped so that `next` stays null
      // and the check below gives the error in this program's own words.
      try {
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      // `help` is itself a registered sub-command, so asking for help on it is turned down here
      // like an unknown name.
      if (next == nullptr || next->get_name() == "help") {
        outcome.exit_code = 2;
        outcome.err = "error: unrecognized subcommand '" + name + "'\n";
        return outcome;
      }
      prefix = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
      target = next;
    }
    outcome.out = target->get_formatter()->make_help(target, prefix.empty() ? target->get_name()
                                                                             : prefix + " " + target->get_name(),
                                                     CLI::AppFormatMode::Normal);
    return outcome;
  }

  // A group named without its sub-command shows its own help, as an error.
  for (CLI::App* group : {binlog, service, log_file, jars}) {
    if (group->parsed() && group->get_subcommands().empty()) {
      outcome.exit_code = 2;
      outcome.err = group->help(program);
      return outcome;
    }
  }

  // From here to the builders the parsed sub-commands are turned into the locals which the
  // builders read. This must come first, or a builder would see the starting values, and for
  // `log-file` and `jars` dereference an empty optional.
  if (backup_full->parsed()) backup_command = BackupFull{};
  if (backup_partial->parsed()) backup_command = BackupPartial{};
  if (backup_list->parsed()) backup_command = BackupList{v.remote};
  if (binlog_ship->parsed()) binlog_command = BinlogCommand::LanShip;
  if (binlog_status->parsed()) binlog_command = BinlogCommand::Status;
  for (const auto& [kind, s] : service_subs) {
    if (s->parsed()) service_command = kind;
  }
  if (lf_sources->parsed()) log_file_command = LogFileSources{};
  if (lf_list->parsed()) log_file_command = LogFileList{v.path};
  if (lf_read->parsed()) log_file_command = LogFileRead{read_path, to_u64(v.tail), to_u64(v.offset), to_u64(v.limit)};
  if (jars_info->parsed()) jars_command = JarsInfo{v.service};
  if (jars_gc->parsed()) jars_command = JarsGc{v.service};

  // At most one entry was parsed, so at most one command is built. On a bare run none is, and
  // `command` stays as it was constructed.
  for (const auto& [s, build] : builders) {
    if (s->parsed()) cli.command = build();
  }
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace zentrix::cli
