#include "remote_shell/remote_shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/environment.h"
#include "support/ports.h"
#include "remote_shell/shell_policy.h"
#include "support/test_env.h"
#include "base/record_reader.h"

namespace zentrix::remote_shell {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempBaseDir;

// A function that returns a value cannot use ASSERT, so a failed read records a test failure and
// gives an empty list. Callers check the size with ASSERT_EQ before they index into it.
std::vector<ShellAuditEntry> audit_entries() {
  auto entries = read_shell_audit_entries();
  EXPECT_TRUE(entries) << entries.error().to_string();
  return entries ? *entries : std::vector<ShellAuditEntry>{};
}

TEST(RemoteShell, RunsAllowedCommandsWithoutAShellAndAuditsThem) {
  TempBaseDir base;
  auto r = run_shell_command("   uname -a  ");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->command, "uname -a");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->stdout_text.starts_with("Linux")) << r->stdout_text;

  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, "uname -a");
  EXPECT_EQ(entries[0].exit_code, 0);
  EXPECT_TRUE(entries[0].success);
  // The entry must carry the very duration the caller was given, not a second measurement.
  EXPECT_EQ(entries[0].duration_ms, r->duration_ms);

  const auto json = shell_result_to_json(*r);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The names are not in alphabetical order, so this holds only while the JSON object keeps its
  // keys in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "stdout", "stderr", "exit_code", "duration_ms"}));
}

TEST(RemoteShell, QuotedArgumentsReachTheRealDockerClientIntact) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  TempBaseDir base;
  ScopedEnv host("DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST"));
  const std::string image = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
  // The template contains a space: the quotes make it one argument and must be gone when docker
  // sees it, so that each image prints as its name followed by " x".
  auto r = run_shell_command("  docker images --format '{{.Repository}}:{{.Tag}} x'  ");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_NE(r->stdout_text.find(image + " x\n"), std::string::npos) << r->stdout_text;
  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  // The audit keeps the command as typed, inner quotes included, and drops just the spaces around
  // it.
  EXPECT_EQ(entries[0].command, "docker images --format '{{.Repository}}:{{.Tag}} x'");
}

TEST(RemoteShell, SeparatorsFollowTheExitCodes) {
  TempBaseDir base;
  // Nothing listens on a free port.
  const std::string failing = "curl -s http://localhost:" + std::to_string(test::free_tcp_port()) + "/";
  struct Case {
    std::string command;
    int exit_code;
    // Judged by whether stdout has any text: curl -s prints nothing there when the connection is
    // refused, so text can only come from whoami.
    bool whoami_ran;
  };
  // Take the fourth case: curl exits with 7, "&&" skips uname, ";" starts whoami regardless, and
  // the whole line ends with whoami's 0. In the last case whoami succeeds first, so curl runs and
  // its 7 is the result.
  const std::vector<Case> cases = {
      {failing, 7, false},  // connection refused: a result, not an error
      {failing + " && whoami", 7, false},
      {failing + " ; whoami", 0, true},
      {failing + " && uname -a ; whoami", 0, true},
      {"whoami && " + failing, 7, true},
  };
  for (const auto& c : cases) {
    auto r = run_shell_command(c.command);
    ASSERT_TRUE(r) << c.command << ": " << r.error().to_string();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.command;
    EXPECT_EQ(!r->stdout_text.empty(), c.whoami_ran) << c.command << ": " << r->stdout_text;
    EXPECT_EQ(r->stdout_text.find("Linux"), std::string::npos) << "uname must not run after a failure";
  }
  const auto entries = audit_entries();
  // One entry per command line, however many programs the line starts.
  ASSERT_EQ(entries.size(), cases.size());
  EXPECT_FALSE(entries.back().success);  // the first run is the oldest
  EXPECT_EQ(entries.back().exit_code, 7);
}

TEST(RemoteShell, PipeKeepsOnlyTheLastStagesOutput) {
  TempBaseDir base;
  auto alone = run_shell_command("whoami");
  auto piped = run_shell_command("uname -a | whoami");
  ASSERT_TRUE(alone && piped);
  // Compared with a plain whoami run because the user name differs between machines. Any uname
  // text let through from the first stage would break the equality.
  EXPECT_EQ(piped->stdout_text, alone->stdout_text);
  EXPECT_EQ(piped->exit_code, 0);
}

TEST(RemoteShell, RefusedCommandsRunNothingAndAreNotAudited) {
  TempBaseDir base;
  // The last command holds 2 MiB of spaces, and the closing "x" keeps trimming from shortening it.
  for (const std::string& command : std::vector<std::string>{"   ", "date & id", "date $(id)", "uname -a\nid",
                                                             "hostname evil", "uptime " + std::string(2 << 20, ' ') + "x"}) {
    auto r = run_shell_command(command);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
  }
  // A refusal must leave no file at all, not just an empty log.
  EXPECT_FALSE(std::filesystem::exists(shell_audit_path()));
}

TEST(RemoteShell, HangingCommandIsStoppedByTheTimeLimit) {
  TempBaseDir base;
  test::SilentListener silent;  // takes the connection and never answers
  ASSERT_TRUE(silent.ok()) << "cannot listen on loopback";
  const std::string command = "curl -s http://localhost:" + std::to_string(silent.port()) + "/";
  auto r = run_shell_command(command, ShellLimits{.timeout = 500ms});
  // Running out of time is still a result, not an error: the exit code is -1 and the reason is
  // added to stderr.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_NE(r->stderr_text.find("Command stopped: it ran longer than 500 ms."), std::string::npos) << r->stderr_text;
  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].exit_code, -1);
  EXPECT_FALSE(entries[0].success);
}

TEST(RemoteShell, OutputIsCapped) {
  TempBaseDir base;
  auto r = run_shell_command("cat /etc/os-release", ShellLimits{.max_output_bytes = 10});
  ASSERT_TRUE(r) << r.error().to_string();
  // The cap counts the program's own bytes; the note comes on top of the 10.
  EXPECT_EQ(r->stdout_text.size(), 10 + kTruncatedNote.size());
  EXPECT_TRUE(r->stdout_text.ends_with(kTruncatedNote));
}

// Stand-ins for allowed programs, found before the real ones on PATH.
class StandInTools {
 public:
  StandInTools() : path_("PATH", dir_.path().string() + ":" + os::env_or("PATH", "/usr/bin:/bin")) {}
  // The script needs the execute permission as well as its "#!/bin/sh" line, since it is started
  // like any other program.
  void add(const std::string& name, const std::string& script) {
    const auto file = dir_ / name;
    test::write_text(file, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  std::filesystem::path operator/(const std::string& sub) const { return dir_ / sub; }

 private:
  // Must stay declared before path_: members are built in this order, and path_ reads the
  // directory's name while it is being built.
  test::TempDir dir_;
  ScopedEnv path_;
};

TEST(RemoteShell, EndlessOutputIsCutWhileReading) {
  TempBaseDir base;
  StandInTools tools;
  tools.add("uname", "head -c 419430400 /dev/zero | tr '\\0' u");  // 400 MiB
  // The peak only ever rises until it is reset, so without this step an earlier, larger peak could
  // hide the growth measured here.
  test::reset_peak_resident();
  const long before = test::peak_resident_kib();
  auto r = run_shell_command("uname -a");
  const long grown_kib = test::peak_resident_kib() - before;
  ASSERT_TRUE(r) << r.error().to_string();
  // An exit code of 0 shows that the output was read to its end and the surplus dropped. Had the
  // pipe been closed at the cap, tr would have been killed while writing.
  EXPECT_EQ(r->exit_code, 0);
  // With no limit passed, the default cap applies: 1,048,576 bytes, then the note.
  EXPECT_EQ(r->stdout_text, std::string(1024 * 1024, 'u') + std::string(kTruncatedNote));
  // Holding all 400 MiB in memory would go far past these 64 MiB, while the capped text needs
  // about 1 MiB.
  EXPECT_LT(grown_kib, 64 * 1024) << "peak resident size grew by " << grown_kib << " KiB";
}

TEST(RemoteShell, PipeStagesRunTogether) {
  TempBaseDir base;
  StandInTools tools;
  // The first stage writes more than a pipe holds, then waits until the second has started.
  const std::string flag = (tools / "reader-started").string();
  // Run one after the other, the stages would never finish: this script waits for a file that only
  // the second one creates. The 1 MiB it writes first also needs a reader, as a Linux pipe holds
  // 64 KiB by default.
  tools.add("uname", "head -c 1048576 /dev/zero; while [ ! -e '" + flag + "' ]; do sleep 0.01; done");
  // The flag is set before wc starts reading. The exit 3 shows that the pipeline's exit code comes
  // from its last stage.
  tools.add("whoami", "touch '" + flag + "'; wc -c; exit 3");
  // The time limit ends the run if the stages block each other, so the checks below fail instead
  // of the test hanging.
  auto r = run_shell_command("uname -a | whoami", ShellLimits{.timeout = 60s});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->stdout_text, "1048576\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(RemoteShell, ProgramThatCannotStartIsAnInternalErrorAndAudited) {
  TempBaseDir base;
  // Nothing creates this directory, so whoami passes the policy but cannot be found when it is to
  // be started.
  ScopedEnv path("PATH", (base.path() / "empty").string());
  auto r = run_shell_command("whoami");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(r.error().message.starts_with("Failed to execute command: ")) << r.error().message;
  // Unlike a refused command, one that passed the policy and failed to start leaves an entry, with
  // -1 as its exit code.
  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].exit_code, -1);
}

TEST(RemoteShell, TheDatabaseToolReadsNoOptionFileAndGetsThePasswordFromTheConfiguration) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_PORT");
  TempBaseDir base;
  // An option file of whoever runs the program: a wrong password the tool must not use.
  ScopedEnv home("HOME", base.path().string());
  test::write_text(base.path() / ".my.cnf", "[client]\npassword=wrong\n");
  const DatabaseTarget database{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(std::getenv("ZENTRIX_TEST_MYSQL_PORT"))),
                                std::getenv("ZENTRIX_TEST_MYSQL_USER"), std::getenv("ZENTRIX_TEST_MYSQL_PASSWORD")};
  // Host and port repeat the configured target, which the policy demands. The password is not in
  // the command; it comes from the target passed alongside.
  const std::string command = "mysqladmin -h 127.0.0.1 -P " + std::to_string(database.port) + " ping";
  auto r = run_shell_command(command, {}, database);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_EQ(r->stdout_text, "mysqld is alive\n");

  // Also a loopback address, but not the configured one, so it is refused before anything runs.
  auto elsewhere = run_shell_command("mysqladmin -h 127.0.0.2 ping", {}, database);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, ErrorKind::Validation);
}

TEST(RemoteShell, ACommandThatIsNotUtf8KeepsTheAuditReadable) {
  TempBaseDir base;
  // The bytes FF and FE never occur in UTF-8, which a TOML file must be written in.
  auto odd = run_shell_command("uptime \xff\xfe");
  ASSERT_TRUE(odd) << odd.error().to_string();
  auto next = run_shell_command("whoami");
  ASSERT_TRUE(next) << next.error().to_string();
  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 2u);
  // Each odd byte is stored as four plain characters, a backslash, an x and two hex digits. The
  // entry has index 1 because the newest comes first.
  EXPECT_EQ(entries[1].command, "uptime \\xFF\\xFE");
  EXPECT_EQ(entries[0].command, "whoami");
  // An append that finds an unreadable log sets it aside under this name, so no such file means
  // that the second run could read what the first one wrote.
  for (const auto& f : std::filesystem::directory_iterator(base.path())) {
    EXPECT_FALSE(f.path().filename().string().starts_with("shell_audit.toml.corrupt-")) << f.path();
  }
}

TEST(ShellAudit, KeepsTheNewest500) {
  TempBaseDir base;
  // chrono::years is a fixed 365.2425 days, so this is late on the calendar's 31 December 2024
  // rather than a new year. Only the one-second steps between the entries matter.
  const auto t0 = base::SysTime{} + std::chrono::years(55);
  auto entry = [&](int i) { return ShellAuditEntry{"whoami #" + std::to_string(i), 0, 1, t0 + std::chrono::seconds(i), true}; };
  // A full log written at once, then one more: the history answers the newest 500.
  AuditLog full;
  for (int i = 0; i < 500; ++i) full.entries.push_back(entry(i));
  auto text = shell_audit_to_toml(full);
  ASSERT_TRUE(text);
  test::write_text(shell_audit_path(), *text);
  // This is entry number 501, counting from #0, so #0 is the one that falls out of the answer.
  ASSERT_TRUE(append_shell_audit_entry(entry(500)));
  auto entries = read_shell_audit_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 500u);
  EXPECT_EQ(entries->front().command, "whoami #500");
  EXPECT_EQ(entries->back().command, "whoami #1");
}

// Each run adds its entry at the end of the file in one write: the file is not read and
// replaced (same inode, the old text kept byte for byte before it).
TEST(ShellAudit, AnEntryIsAppendedNotTheFileRewritten) {
  TempBaseDir base;
  const auto t = *base::parse_rfc3339("2025-03-01T08:15:30Z");
  ASSERT_TRUE(append_shell_audit_entry({"uptime", 0, 3, t, true}));
  ASSERT_TRUE(append_shell_audit_entry({"whoami", 1, 4, t, false}));
  const std::string before = test::read_text(shell_audit_path());
  // A file written anew and renamed into place would get another inode number. 0 stands for a
  // failed stat and is ruled out before the comparison.
  const auto inode = [] {
    struct stat st {};
    return ::stat(shell_audit_path().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before_inode = inode();
  ASSERT_NE(before_inode, 0u);
  ASSERT_TRUE(append_shell_audit_entry({"date", 0, 5, t, true}));
  const std::string after = test::read_text(shell_audit_path());
  EXPECT_EQ(inode(), before_inode);
  // The new text opens with an empty line and a table header of its own, so it is valid TOML after
  // whatever entries come before it.
  EXPECT_EQ(after, before + "\n[[entries]]\ncommand = \"date\"\nexit_code = 0\nduration_ms = 5\n"
                            "timestamp = \"2025-03-01T08:15:30Z\"\nsuccess = true\n");
  auto log = load_shell_audit_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->entries.size(), 3u);
}

// An append cut short (kill -9 in the middle of the write, a full disk) leaves a torn last
// entry: the history keeps the entries before it, and the next run writes the file whole
// again without it.
TEST(ShellAudit, ATornLastEntryIsLeftOutAndTheFileMended) {
  TempBaseDir base;
  const auto t = *base::parse_rfc3339("2025-03-01T08:15:30Z");
  ASSERT_TRUE(append_shell_audit_entry({"uptime", 0, 3, t, true}));
  ASSERT_TRUE(append_shell_audit_entry({"whoami", 0, 4, t, true}));
  const std::string whole = test::read_text(shell_audit_path());
  ASSERT_TRUE(append_shell_audit_entry({"date -u", 0, 5, t, true}));
  const std::string three = test::read_text(shell_audit_path());
  // The cuts start one byte into the third entry and stop short of the one that would drop just
  // the final newline, since that entry would be complete. Each round writes the file afresh, so
  // no round depends on the last.
  for (std::size_t cut = whole.size() + 1; cut + 1 < three.size(); cut += 7) {
    test::write_text(shell_audit_path(), three.substr(0, cut));
    auto entries = read_shell_audit_entries();
    ASSERT_TRUE(entries) << cut << ": " << entries.error().to_string();
    EXPECT_EQ(entries->size(), 2u) << cut;
    // Reading leaves the torn text in the file; this append removes it. Two whole entries plus the
    // new one make the three expected below.
    ASSERT_TRUE(append_shell_audit_entry({"hostname", 0, 6, t, true})) << cut;
    auto log = load_shell_audit_log();
    ASSERT_TRUE(log) << cut;
    ASSERT_EQ(log->entries.size(), 3u) << cut;
    EXPECT_EQ(log->entries.back().command, "hostname") << cut;
    EXPECT_EQ(test::read_text(shell_audit_path()).find("date -u"), std::string::npos) << cut;
  }
}

// Commands of the longest size taken, run after run: the file stays under its bound and
// the history under 500 entries.
TEST(ShellAudit, TheFileAndTheHistoryStayBounded) {
  TempBaseDir base;
  const auto t = *base::parse_rfc3339("2025-03-01T08:15:30Z");
  // "uptime" is 6 bytes, so the padding brings the command to exactly the longest size.
  const std::string command = "uptime" + std::string(kMaxShellCommandBytes - 6, ';');
  std::uintmax_t largest = 0;
  for (int i = 0; i < 700; ++i) {
    ASSERT_TRUE(append_shell_audit_entry({command, 0, 1, t + std::chrono::seconds(i), true}));
    // Measured after each append, because a file that grew too large and was then compacted would
    // look fine at the end.
    largest = std::max(largest, std::filesystem::file_size(shell_audit_path()));
  }
  EXPECT_LT(largest, kShellAuditCompactBytes);
  auto entries = read_shell_audit_entries();
  ASSERT_TRUE(entries);
  // Staying under the bound must not cost nearly the whole history, so a lower limit is checked
  // too.
  EXPECT_GT(entries->size(), 100u);
  EXPECT_LE(entries->size(), kMaxShellAuditEntries);
  EXPECT_EQ(entries->front().timestamp, t + std::chrono::seconds(699));
}

// The GUI and the daemon append at once: every entry is kept and the file reads.
TEST(ShellAudit, ConcurrentAppendsKeepEveryEntry) {
  TempBaseDir base;
  const auto t = *base::parse_rfc3339("2025-03-01T08:15:30Z");
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    // The writer number is copied since the loop changes it while threads run. The timestamp can
    // be shared by reference because the threads are joined before it goes out of scope.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(append_shell_audit_entry({fmt::format("whoami #{}-{}", w, i), 0, 1, t, true}));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  auto log = load_shell_audit_log();
  ASSERT_TRUE(log) << log.error().to_string();
  std::set<std::string> commands;
  for (const auto& e : log->entries) commands.insert(e.command);
  // 6 writers times 40 entries is 240, below the 500 kept, so the limit cannot account for a
  // missing one. The set shows that none was written twice in another's place.
  EXPECT_EQ(log->entries.size(), 240u);
  EXPECT_EQ(commands.size(), 240u);
}

TEST(ShellAudit, FileRoundTripAndNewestFirstOrder) {
  TempBaseDir base;
  const auto t = *base::parse_rfc3339("2025-03-01T08:15:30.507312900Z");
  // The first command has quotes and a backslash, which must survive the escaping in both TOML and
  // JSON.
  const std::vector<ShellAuditEntry> written = {
      {"docker logs \"web\" \\x", 2, 15, t, false},
      {"uptime", 0, 3, t + std::chrono::seconds(1), true},
      {"whoami", 0, 4, t, true},  // same time as the first: keeps its place after it
  };
  for (const auto& e : written) ASSERT_TRUE(append_shell_audit_entry(e));

  const auto text = test::read_text(shell_audit_path());
  EXPECT_NE(text.find("[[entries]]\ncommand = "), std::string::npos) << text;
  EXPECT_NE(text.find("timestamp = \"2025-03-01T08:15:30.507312900Z\""), std::string::npos) << text;

  auto entries = read_shell_audit_entries();
  ASSERT_TRUE(entries) << entries.error().to_string();
  // Sorted by time, newest first, with ties left in file order: "uptime" is a second later and
  // leads, then the two equal times follow as written. Simply reversing the file would put
  // "whoami" first.
  EXPECT_EQ(*entries, (std::vector<ShellAuditEntry>{written[1], written[0], written[2]}));
  EXPECT_EQ(shell_audit_entry_to_json(written[0]).dump(),
            R"({"command":"docker logs \"web\" \\x","exit_code":2,"duration_ms":15,)"
            R"("timestamp":"2025-03-01T08:15:30.507312900Z","success":false})");

  ASSERT_TRUE(shell_audit_to_toml(AuditLog{}));
  // The empty list is spelled out because a file without the key counts as broken, as the next
  // test shows.
  EXPECT_EQ(*shell_audit_to_toml(AuditLog{}), "entries = []\n");
}

TEST(ShellAudit, MissingFileIsEmptyAndBadFilesAreInvalidConfig) {
  TempBaseDir base;
  auto none = read_shell_audit_entries();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A missing file is an empty history, but a file that exists must parse. The third text lacks
  // "success" and the fourth has a timestamp that is no date.
  const std::vector<std::string> bad = {
      "",  // no `entries`
      "entries = [\n",
      "[[entries]]\ncommand = \"x\"\nexit_code = 0\nduration_ms = 1\ntimestamp = \"2025-01-01T00:00:00Z\"\n",
      "[[entries]]\ncommand = \"x\"\nexit_code = 0\nduration_ms = 1\ntimestamp = \"yesterday\"\nsuccess = true\n",
  };
  for (const auto& text : bad) {
    test::write_text(shell_audit_path(), text);
    auto r = read_shell_audit_entries();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidConfig);
    EXPECT_TRUE(r.error().message.starts_with("Failed to parse shell audit log: ")) << r.error().message;
  }
}

TEST(ShellAudit, CorruptFileIsSetAsideAndANewLogStarted) {
  TempBaseDir base;
  // An empty file has no "entries" key and so does not parse. The command must still run and be
  // recorded in a new log.
  test::write_text(shell_audit_path(), "");
  auto r = run_shell_command("whoami");
  ASSERT_TRUE(r) << r.error().to_string();

  const auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, "whoami");
  int aside = 0;
  for (const auto& f : std::filesystem::directory_iterator(base.path())) {
    if (f.path().filename().string().starts_with("shell_audit.toml.corrupt-")) ++aside;
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace zentrix::remote_shell
