// The built program on a pseudo-terminal: colour is decided by the real streams it writes to,
// so only a terminal shows whether a table's coloured cells stay aligned and which settings
// turn the colour off.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backup/history.h"
#include "base/time_text.h"
#include "support/pty_session.h"
#include "support/test_env.h"
#include "sample_history.h"

namespace zentrix::cli {
namespace {

std::string terminal_golden(const std::string& name) {
  return test::read_text(test::source_dir() / "cli/golden" / name);
}

// What the terminal shows, with its line ends as the program wrote them.
std::string screen_of(const std::vector<std::string>& args, const test::EnvList& env) {
  std::vector<std::string> argv{test::program_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::PtySession session(argv, env);
  EXPECT_EQ(session.finish(), args.back() == "--remote" ? 1 : 0);
  std::string screen = session.screen();
  for (auto at = screen.find("\r\n"); at != std::string::npos; at = screen.find("\r\n", at)) screen.erase(at, 1);
  return screen;
}

TEST(ProgramOnTerminal, ColouredTablesAndWhatTurnsTheColourOff) {
  test::TempBaseDir base;
  ASSERT_TRUE(backup::save_backup_history(test_history::three_backups()));

  // An empty NO_COLOR and an empty ZENTRIX_LOG are as good as unset.
  const std::string plain = terminal_golden("backup_list.txt");
  const struct {
    const char* what;
    test::EnvList env;
    std::string expected;
  } cases[] = {
      {"terminal", {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}, {"ZENTRIX_LOG", ""}},
       terminal_golden("backup_list_terminal.txt")},
      {"NO_COLOR", {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}, {"ZENTRIX_LOG", ""}}, plain},
      {"dumb terminal", {{"TERM", "dumb"}, {"NO_COLOR", ""}, {"ZENTRIX_LOG", ""}}, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(screen_of({"backup", "list"}, c.env), c.expected);
  }

  // The error report goes to standard error, the terminal too.
  EXPECT_EQ(screen_of({"backup", "list", "--remote"}, cases[0].env), "\x1b[1;31mError:\x1b[0m --remote is not supported\n");
  EXPECT_EQ(screen_of({"backup", "list", "--remote"}, cases[1].env), "Error: --remote is not supported\n");
}

}  // namespace
}  // namespace zentrix::cli
