/*
 * Checks the terminal prompts by what a user would see, type and get back. All tests but the row
 * count start the onboarding driver on a pseudo-terminal, send raw key bytes where a question is
 * asked, then collect the exit code and everything drawn. Keys and signals go out only after the
 * question has appeared, so that they meet a prompt already waiting for input. The row count calls
 * screen_rows directly, since redrawing a choice in place depends on it.
 */
#include "onboard/prompt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include "support/pty_session.h"

namespace zentrix::onboard {
namespace {

// NO_COLOR removes colour only. Cursor movement and line clearing still reach the screen, and the
// redraw and spinner tests look for those escapes.
const test::EnvList prompt_terminal{{"TERM", "xterm"}, {"NO_COLOR", "1"}};

struct PromptRun {
  int exit_code;
  std::string text;
};

// Runs one driver question on a pseudo-terminal; `keys` are sent once `asked` is on screen.
PromptRun ask(const std::vector<std::string>& args, std::string_view asked, std::string_view keys) {
  std::vector<std::string> argv{test::onboard_driver_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::PtySession session(argv, prompt_terminal);
  // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed wait the keys
  // are still sent and the run is still collected.
  EXPECT_TRUE(session.wait_for(asked)) << session.screen();
  session.send(keys);
  const int code = session.finish();
  return {code, test::strip_escapes(session.screen())};
}

TEST(Prompts, AnswersThroughTheTerminal) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string keys;
    int exit_code;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"default taken on Enter", {"input", "Server IP", "10.0.0.5"}, "\r", 0, {"✔ Server IP · 10.0.0.5\n", "answer 10.0.0.5\n"}, {}},
      {"rejected answer asked again",
       {"input", "Server IP", "10.0.0.5"},
       "abc\r\x7f\x7f\x7f" "10.1.1.9\r",
       0,
       {"✘ Digits and dots\n", "answer 10.1.1.9\n"},
       {"answer abc"}},
      {"backspace edits", {"input", "Server IP", ""}, "1.2.3.45\x7f\r", 0, {"answer 1.2.3.4\n"}, {}},
      {"confirm default", {"confirm", "Install it?", "yes"}, "\r", 0, {"✔ Install it? · yes\n"}, {}},
      {"confirm no", {"confirm", "Install it?", "yes"}, "n", 0, {"answer no\n"}, {}},
      {"hidden echoes nothing", {"hidden", "Root password"}, "s3cret\r", 0, {"answer s3cret\n", "✔ Root password · ********"}, {"s3cret\n✔", "s3c"}},
      {"end of input in a line", {"input", "Server IP", "1.1.1.1"}, "12\x04", 1, {"result error Input cancelled (end of input)\n"}, {}},
      {"Ctrl-C at a confirm", {"confirm", "Install it?", "no"}, "\x03", 1, {"result error Input cancelled (interrupted with Ctrl-C)\n"}, {}},
  };
  for (const auto& c : cases) {
    const auto run = ask(c.args, "›", c.keys);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.text;
    for (const auto& text : c.expected) EXPECT_NE(run.text.find(text), std::string::npos) << c.name << ": " << text << "\n" << run.text;
    // The typed secret appears only in the driver's own "answer" line.
    for (const auto& text : c.absent) {
      // Only the text before the first "answer " is searched, because the driver prints the secret
      // there on purpose. Without such a line, find gives npos and substr covers the whole text.
      const auto answer_at = run.text.find("answer ");
      EXPECT_EQ(run.text.substr(0, answer_at).find(text), std::string::npos) << c.name << ": " << text << "\n" << run.text;
    }
  }
}

TEST(Prompts, RowsAreCountedByTheTerminalsWidth) {
  // A trailing newline opens no new row, a blank line counts as one, and a line that fills the
  // width exactly does not spill over: 20 characters at width 10 give 2 rows, 21 give 3. Colour
  // escapes take no columns. Each of the six CJK characters takes two, so 12 columns at width 10
  // need 2 rows.
  const struct {
    std::string_view text;
    std::size_t width;
    std::size_t rows;
  } cases[] = {
      {"", 80, 0},
      {"? Pick ›", 80, 1},
      {"? Pick ›\n  a\n  b\n", 80, 3},
      {"12345678901234567890", 10, 2},
      {"123456789012345678901", 10, 3},
      {"\x1b[32m1234567890\x1b[0m", 10, 1},
      {"東京東京東京", 10, 2},
      {"a\n\nb", 10, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_rows(c.text, c.width), c.rows) << c.text << " at " << c.width;
}

// An item longer than the terminal's 120 columns takes two rows: moving the highlight
// clears them all, with no stale row left above the question.
TEST(Prompts, AChoiceWithAWrappedItemIsRedrawnInPlace) {
  const std::string long_item(150, 'x');
  test::PtySession session({test::onboard_driver_path(), "select", "Pick", "short", long_item}, prompt_terminal);
  ASSERT_TRUE(session.wait_for(long_item)) << session.screen();
  session.send("j\r");
  EXPECT_EQ(session.finish(), 0) << session.screen();
  // The cursor must climb four rows before erasing to the end of the screen: one for the question,
  // one for "short" and two for the 150-character item. Counting lines instead of rows would give
  // the 3A excluded below.
  EXPECT_NE(session.screen().find("\r\x1b[4A\x1b[J"), std::string::npos) << session.screen();
  EXPECT_EQ(session.screen().find("\x1b[3A"), std::string::npos) << session.screen();
  EXPECT_NE(session.screen().find("answer " + long_item), std::string::npos);
}

// A warning logged while the spinner turns starts on a line of its own.
TEST(Spinner, ALogLineClearsTheSpinnerLineFirst) {
  test::PtySession session({test::onboard_driver_path(), "spinner-warning", "Pulling images"}, prompt_terminal);
  EXPECT_EQ(session.finish(), 0) << session.screen();
  const std::string& screen = session.screen();
  const auto warning = screen.find("careful with Pulling images");
  ASSERT_NE(warning, std::string::npos) << screen;
  const auto line_start = screen.rfind('\n', warning);
  // The last clearing before the warning must come after the last line break before it, which
  // means that the line being cleared is the one the warning is then written on. The 5 used below
  // is the length of this sequence, and the slice ends before the warning because the warning
  // repeats the label itself.
  const auto cleared = screen.rfind("\r\x1b[2K", warning);
  ASSERT_NE(cleared, std::string::npos) << screen;
  EXPECT_TRUE(line_start == std::string::npos || line_start < cleared) << screen;
  // Nothing of the spinner between the clearing and the log line.
  EXPECT_EQ(screen.substr(cleared + 5, warning - cleared - 5).find("Pulling images"), std::string::npos) << screen;
  EXPECT_NE(screen.find("answer done"), std::string::npos) << screen;
}

TEST(Prompts, TerminalSettingsComeBackWhenStoppedMidQuestion) {
  for (const int sig : {SIGTERM, SIGINT}) {
    test::PtySession session({test::onboard_driver_path(), "hidden", "Root password"}, prompt_terminal);
    ASSERT_TRUE(session.wait_for("›")) << session.screen();
    // Reading the settings through the master side shows those of the terminal the driver runs on,
    // so the test can look at them during the question and again after the driver has gone.
    termios during{};
    ASSERT_EQ(::tcgetattr(session.master(), &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0U);
    // This is a real signal, unlike the \x03 key in the cases above, which the prompt reads as
    // input and turns into exit code 1. Here the expected codes are 143 for SIGTERM and 130 for
    // SIGINT.
    session.signal(sig);
    EXPECT_EQ(session.finish(), 128 + sig);
    termios after{};
    ASSERT_EQ(::tcgetattr(session.master(), &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0U) << sig;
    EXPECT_NE(after.c_lflag & ICANON, 0U) << sig;
  }
}

}  // namespace
}  // namespace zentrix::onboard
