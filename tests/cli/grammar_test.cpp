/*
 * Checks the command-line parser alone: argument lists go in, and the exit code, the text for each
 * stream and the parsed command are compared, without any command being run. Every test goes
 * through parse(), which supplies the program's own path; command_of() then unwraps the typed
 * command where its fields matter. A table settles the exit code and stream of each kind of
 * outcome, and the other tests look at help wording, parsed values and the order of the listed
 * commands. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"

namespace zentrix::cli {
namespace {

ParseOutcome parse(std::vector<std::string> args) {
  // The parser is handed a whole argv, so the program's path goes in front: parse({"logs",
  // "ostrel"}) passes three words. `args` is a copy, so a caller's list, such as a table row,
  // stays as it was.
  args.insert(args.begin(), "/usr/bin/zelv-zentrix");
  return parse_command_line(args);
}

// The reference points into `outcome`. Callers pass a temporary, which dies at the end of the
// statement, so they copy the result (`const auto logs = ...`) or read one field at once; binding
// it to a `const auto&` would dangle.
template <class T>
const T& command_of(const ParseOutcome& outcome) {
  EXPECT_TRUE(outcome.cli) << outcome.err;
  EXPECT_TRUE(outcome.cli->command);
  // A command of another type makes std::get throw, which gtest reports as a failure of the
  // calling test.
  return std::get<T>(*outcome.cli->command);
}

TEST(Grammar, ExitStatusAndStreamOfEachOutcome) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool parsed;      // a command line comes out
    bool on_stdout;   // something printed on standard output
    bool on_stderr;   // something printed on standard error
  };
  // Each row sets exactly one of the three flags: a command line comes out silently with 0, help
  // or version goes to standard output with 0, and an error goes to standard error with 2.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and must be refused, not wrapped to
  // 0. `--upload` belongs to `backup` itself, so it is taken before `full` and refused after it.
  const Case cases[] = {
      {{}, 0, true, false, false},
      {{"--minimized"}, 0, true, false, false},
      {{"status", "--minimized"}, 0, true, false, false},
      {{"--elevated-restart", "status"}, 0, true, false, false},
      {{"--help"}, 0, false, true, false},
      {{"-h"}, 0, false, true, false},
      {{"help"}, 0, false, true, false},
      {{"help", "backup"}, 0, false, true, false},
      {{"backup", "help"}, 0, false, true, false},
      {{"-V"}, 0, false, true, false},
      {{"--version"}, 0, false, true, false},
      {{"logs", "--help"}, 0, false, true, false},
      {{"frobnicate"}, 2, false, false, true},
      {{"status", "extra"}, 2, false, false, true},
      {{"logs", "ostrel", "-n", "abc"}, 2, false, false, true},
      {{"logs", "ostrel", "-n", "-1"}, 2, false, false, true},
      {{"logs", "ostrel", "-n", "18446744073709551616"}, 2, false, false, true},
      {{"logs", "ostrel", "-n", "0x10"}, 2, false, false, true},
      {{"logs"}, 2, false, false, true},
      {{"jars", "gc"}, 2, false, false, true},
      {{"log-file", "list", "C:\\logs"}, 2, false, false, true},
      {{"backup", "full", "--upload"}, 2, false, false, true},
      {{"backup", "--upload", "full"}, 0, true, false, false},
      {{"binlog"}, 2, false, false, true},
      {{"service"}, 2, false, false, true},
      {{"log-file"}, 2, false, false, true},
      {{"jars"}, 2, false, false, true},
      {{"help", "nosuch"}, 2, false, false, true},
      {{"restore"}, 0, true, false, false},
  };
  for (const auto& c : cases) {
    // The trace names the failing row by its arguments, and the checks are EXPECTs, so one bad row
    // does not hide those after it.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto outcome = parse(c.args);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.cli.has_value(), c.parsed);
    // Checked both ways: a false flag requires the stream to be empty, so an error that also
    // printed on standard output would fail.
    EXPECT_EQ(!outcome.out.empty(), c.on_stdout) << outcome.out;
    EXPECT_EQ(!outcome.err.empty(), c.on_stderr) << outcome.err;
  }
}

// "-h" gives the short about, "--help" the long one.
TEST(Grammar, ShortAndLongHelpOfTheProgram) {
  const std::string short_about = "Zelv Zentrix — Hospital Deployment Control Center";
  const std::string long_about = "Control center for managing Zelv hospital Docker deployments.";
  const auto brief = parse({"-h"});
  EXPECT_TRUE(brief.out.starts_with(short_about + "\n")) << brief.out;
  EXPECT_EQ(brief.out.find(long_about), std::string::npos) << brief.out;
  const auto full = parse({"--help"});
  EXPECT_TRUE(full.out.starts_with(long_about)) << full.out;
  EXPECT_EQ(full.out.find(short_about), std::string::npos) << full.out;
  const auto logs = parse({"logs", "-h"});
  EXPECT_NE(logs.out.find("Show a service's logs (its container's, or its native log file)"), std::string::npos)
      << logs.out;
  // The commands that act on a service serve both modes: their help names no one kind.
  for (const char* command : {"start", "stop", "restart", "logs"}) {
    const auto help = parse({command, "--help"});
    EXPECT_EQ(help.out.find("Docker service"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("Service/container"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("a container, or a native service"), std::string::npos) << help.out;
  }
}

TEST(Grammar, ValuesDefaultsAndGlobalFlags) {
  const auto logs = command_of<LogsCmd>(parse({"logs", "ostrel"}));
  EXPECT_EQ(logs.service, "ostrel");
  // The line count when `-n` is not given.
  EXPECT_EQ(logs.lines, 100u);
  EXPECT_FALSE(logs.since);
  EXPECT_FALSE(logs.until);

  const auto logs2 = command_of<LogsCmd>(parse({"logs", "ostrel", "-n", "18446744073709551615", "--since", "2h"}));
  // 2^64 - 1 is the largest count accepted; the table above refuses the next number. `2h` stays
  // text: the parser does not turn it into a time.
  EXPECT_EQ(logs2.lines, 18446744073709551615u);
  EXPECT_EQ(logs2.since, "2h");

  const auto read = command_of<LogFileArgs>(parse({"log-file", "read", "/var/log/x.log", "-n", "5", "--offset", "7"}));
  const auto& r = std::get<LogFileRead>(read.command);
  EXPECT_EQ(r.path, "/var/log/x.log");
  EXPECT_EQ(r.tail, 5u);
  EXPECT_EQ(r.offset, 7u);
  EXPECT_FALSE(r.limit);

  EXPECT_EQ(command_of<PullJarsCmd>(parse({"pull-jars"})).services, "all");
  // Several names, each an argument or a comma-separated list.
  EXPECT_EQ(command_of<PullJarsCmd>(parse({"pull-jars", "zelv-pacs", "zelv-auth,zelv-orv"})).services,
            "zelv-pacs,zelv-auth,zelv-orv");
  EXPECT_FALSE(command_of<HealthCmd>(parse({"health"})).service);

  // Flags before `list` land on the backup arguments, and `--remote` after it lands on the
  // subcommand's own.
  const auto backup = command_of<BackupArgs>(parse({"backup", "--upload", "--db-only", "list", "--remote"}));
  EXPECT_TRUE(backup.upload);
  EXPECT_TRUE(backup.db_only);
  ASSERT_TRUE(backup.command);
  EXPECT_TRUE(std::get<BackupList>(*backup.command).remote);
  EXPECT_FALSE(command_of<BackupArgs>(parse({"backup"})).command);

  // An id, `--latest` and `--pitr` are accepted together and all kept; the grammar does not choose
  // between them.
  const auto restore = command_of<RestoreArgs>(parse({"restore", "abc", "--latest", "--pitr", "2026-05-28 14:30:00"}));
  EXPECT_EQ(restore.backup_id, "abc");
  EXPECT_TRUE(restore.latest);
  EXPECT_EQ(restore.pitr, "2026-05-28 14:30:00");
  // Every restore is of the databases only: the flag is taken, and its help says it changes nothing.
  EXPECT_TRUE(command_of<RestoreArgs>(parse({"restore", "--latest", "--db-only"})).db_only);
  EXPECT_NE(parse({"restore", "--help"}).out.find("Restore only databases (what every restore does: a backup's server "),
            std::string::npos);

  EXPECT_EQ(command_of<BinlogArgs>(parse({"binlog", "lan-ship"})).command, BinlogCommand::LanShip);
  EXPECT_EQ(command_of<ServiceArgs>(parse({"service", "uninstall"})).command, ServiceCommand::Uninstall);
  EXPECT_EQ(std::get<JarsGc>(command_of<JarsArgs>(parse({"jars", "gc", "zelv-orv"})).command).service, "zelv-orv");
  // An explicitly empty value is accepted and arrives as an empty string.
  EXPECT_EQ(command_of<RollbackCmd>(parse({"rollback", "zelv-orv", "--to", ""})).to, "");
  EXPECT_TRUE(command_of<SelfUpdateCmd>(parse({"self-update", "-y"})).yes);
  EXPECT_TRUE(command_of<SetupCmd>(parse({"setup", "--connect-only"})).connect_only);

  // The global flags are taken on either side of the subcommand.
  const auto global = parse({"--minimized", "status", "--elevated-restart"});
  ASSERT_TRUE(global.cli);
  EXPECT_TRUE(global.cli->minimized);
  EXPECT_TRUE(global.cli->elevated_restart);
  EXPECT_TRUE(std::holds_alternative<StatusCmd>(*global.cli->command));

  // After "--" the flags are values, not global flags.
  const auto after = parse({"logs", "--", "--minimized"});
  ASSERT_TRUE(after.cli) << after.err;
  EXPECT_FALSE(after.cli->minimized);
  EXPECT_EQ(std::get<LogsCmd>(*after.cli->command).service, "--minimized");
  EXPECT_FALSE(parse({}).cli->command);
}

TEST(Grammar, HelpListsTheCommandsInOrderWithoutTheHiddenFlag) {
  const auto help = parse({"--help"}).out;
  const char* order[] = {"detect", "status", "start", "stop", "restart", "logs", "health", "backup", "restore",
                         "binlog", "info", "version", "service", "log-file", "network", "pull", "pull-jars",
                         "jar-updates", "update", "rollback", "jars", "seed", "seed-master-data", "daemon", "setup",
                         "sync", "self-update", "help"};
  // The search starts at this heading, so command names in the text before it do not count.
  std::size_t at = help.find("Subcommands:");
  ASSERT_NE(at, std::string::npos) << help;
  for (const char* name : order) {
    // The line break, indent and trailing space match a whole entry: looking for `pull` does not
    // stop at `pull-jars`.
    const auto found = help.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name << " after offset " << at << " in\n" << help;
    // Moving past the match forces the next name to come later, which is what checks the order. A
    // command absent from `order` would not fail the loop.
    at = found + 1;
  }
  EXPECT_NE(help.find("--minimized"), std::string::npos);
  // Hidden from help only: the flag still parses, as the tests above show.
  EXPECT_EQ(help.find("--elevated-restart"), std::string::npos);
  EXPECT_NE(help.find("Usage: zelv-zentrix"), std::string::npos) << help;
  EXPECT_NE(help.find("with no display"), std::string::npos);

  // The whole output is compared, number included, so a new program version has to be entered here
  // too.
  EXPECT_EQ(parse({"-V"}).out, "zelv-zentrix 0.12.11\n");
  const auto bare = parse({"binlog"});
  // The error for a missing subcommand must name the possible ones.
  EXPECT_NE(bare.err.find("lan-ship"), std::string::npos) << bare.err;
  EXPECT_NE(parse({"help", "log-file", "read"}).out.find("--offset"), std::string::npos);
}

}  // namespace
}  // namespace zentrix::cli
