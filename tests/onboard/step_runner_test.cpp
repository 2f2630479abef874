/*
 * Checks how one setup step is run, reported and, when it fails, put to the user as retry, skip or
 * stop. The elapsed time and the colour rule are tested by direct calls; the rest goes through the
 * driver's "step" command, whose arguments are the step's name and then the scripted result of
 * each attempt. The driver ends by printing the number of attempts and the result, which lets a
 * test tell a retry from a skip. Raw screen text is used for colour and stripped text for wording.
 */
#include "onboard/step_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onboard/style.h"
#include "os/subprocess.h"
#include "support/pty_session.h"

namespace zentrix::onboard {
namespace {

using test::PtySession;
using test::strip_escapes;

const test::EnvList plain_terminal{{"TERM", "xterm"}, {"NO_COLOR", "1"}};
// For the tests that look for colour escapes in the raw screen.
const test::EnvList colour_terminal{{"TERM", "xterm"}, {"NO_COLOR", ""}};

// The bytes sent by the down arrow key; the choice takes them as well as the letter j.
constexpr std::string_view down = "\x1b[B";

TEST(FormatStepElapsed, WholeSecondsThenMinutes) {
  // Times below one second are shown as 1s, which is why the verdicts matched further down all say
  // "1s". Seconds are padded to two digits once there are minutes (125 is 2 × 60 + 5, so "2m
  // 05s"), and minutes are not carried into hours.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "1s"}, {1, "1s"}, {59, "59s"}, {60, "1m 00s"}, {125, "2m 05s"}, {3600, "60m 00s"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_step_elapsed(seconds), text) << seconds;
}

TEST(ColourAllowed, OnlyOnATerminalWithoutNoColorOrDumbTerm) {
  struct Case {
    bool terminal;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool colour;
  };
  // Only the value "dumb" rules colour out through TERM; a terminal with TERM unset still gets it.
  // Output that is not a terminal gets none, whatever the variables say.
  const std::vector<Case> cases{
      {true, std::nullopt, "xterm", true}, {true, "", "xterm", true},     {true, "1", "xterm", false},
      {true, std::nullopt, "dumb", false}, {false, std::nullopt, "xterm", false}, {true, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_allowed(c.terminal, c.no_color, c.term), c.colour)
        << c.terminal << " " << c.no_color.value_or("<unset>") << " " << c.term.value_or("<unset>");
  }
  EXPECT_EQ(paint("x", bold_green, true), "\x1b[1;32mx\x1b[0m");
  // With colour off the text comes back unchanged, without even a reset code.
  EXPECT_EQ(paint("x", bold_green, false), "x");
}

// Runs the driver's `step` on a pseudo-terminal, answering "What now?" once with each of `answers`.
struct StepRun {
  int exit_code;
  std::string screen;  // raw
  std::string text;    // without escapes
};

// With no answers the step is expected to finish without asking, and the run is simply collected.
// Otherwise each answer waits for "Stop setup", the last of the choices, so the whole list has
// been drawn by then.
StepRun run_driver_step(const std::vector<std::string>& args, const std::vector<std::string>& answers,
                        const test::EnvList& env = plain_terminal) {
  std::vector<std::string> argv{test::onboard_driver_path(), "step"};
  argv.insert(argv.end(), args.begin(), args.end());
  PtySession session(argv, env);
  for (const auto& keys : answers) {
    // The question is drawn in raw mode; keys sent before would be read as a line.
    EXPECT_TRUE(session.wait_for("Stop setup")) << session.screen();
    session.send(keys);
  }
  const int code = session.finish();
  return {code, session.screen(), strip_escapes(session.screen())};
}

TEST(RunStep, FailRetrySucceedPrintsTwoVerdicts) {
  // The first attempt takes "fail:disk full" and Enter picks the first choice, retry. The second
  // attempt takes "ok", so both verdicts stay on the screen and the count is 2.
  const auto run = run_driver_step({"Configure backups", "fail:disk full", "ok"}, {"\r"});
  EXPECT_EQ(run.exit_code, 0) << run.text;
  EXPECT_NE(run.text.find("  ✖ Configure backups  1s\n      disk full\n"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("✔ What now? · Retry this step\n"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("  ✔ Configure backups  1s\n"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("attempts 2\n"), std::string::npos) << run.text;
}

TEST(RunStep, AnswersDecideTheOutcome) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string keys;
    int exit_code;
    std::vector<std::string> expected;
  };
  // The choices stand in the order retry, skip, stop: one step down skips, two stop, and one up
  // from the top wraps to stop. A skipped step counts as ok with exit code 0. The \\n in an
  // argument is a backslash and an n, which the driver turns into a line break; each error line is
  // then indented by six spaces.
  const std::vector<Case> cases{
      {"multi-line error then skip", {"Pull Docker images", "fail:first\\nsecond"}, std::string(down) + "\r", 0,
       {"      first\n      second\n", "· Skip it and continue", "attempts 1\nresult ok"}},
      {"empty error then stop with j", {"Install and start the daemon", "fail:"}, "jj\r", 1,
       {"  ✖ Install and start the daemon  1s\n", "result error Stopped at \"Install and start the daemon\"."}},
      {"end of input", {"Create databases", "fail:no server"}, "\x04", 1,
       {"result error Input cancelled (end of input)"}},
      {"Ctrl-C", {"Create databases", "fail:no server"}, "\x03", 1,
       {"result error Input cancelled (interrupted with Ctrl-C)"}},
      {"up from the first wraps to stop", {"Create databases", "fail:x"}, "k\r", 1,
       {"result error Stopped at \"Create databases\"."}},
  };
  for (const auto& c : cases) {
    const auto run = run_driver_step(c.args, {c.keys});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.text;
    for (const auto& text : c.expected) EXPECT_NE(run.text.find(text), std::string::npos) << c.name << ": " << text << "\n" << run.text;
  }
  // An empty error prints no error line between the verdict and the question.
  const auto empty = run_driver_step({"Install and start the daemon", "fail:"}, {"jj\r"});
  // An error line is indented by six spaces, so one without text would show up as just the indent.
  EXPECT_EQ(empty.text.find("      \n"), std::string::npos) << empty.text;
}

// A step that went on past parts that failed passes, and says so under its verdict.
TEST(RunStep, ANoteFollowsTheVerdictInYellow) {
  const auto plain = run_driver_step({"Seed database & templates", "note:1 of 55 seed items failed.\\nthemes: 1 failed"}, {});
  EXPECT_EQ(plain.exit_code, 0) << plain.text;
  // Matched in one piece, so nothing can stand between the verdict, the note's two lines and the
  // driver's closing lines.
  EXPECT_NE(plain.text.find("  ✔ Seed database & templates  1s\n      1 of 55 seed items failed.\n      themes: 1 failed\n"
                            "attempts 1\nresult ok\n"),
            std::string::npos)
      << plain.text;
  EXPECT_EQ(plain.text.find("What now?"), std::string::npos) << plain.text;
  const auto coloured = run_driver_step({"Seed database & templates", "note:2 of 9 failed."}, {}, colour_terminal);
  // The raw screen has \r\n where the stripped text has \n. The yellow covers the note but not its
  // indent.
  EXPECT_NE(coloured.screen.find("\r\n      \x1b[33m2 of 9 failed.\x1b[0m\r\n"), std::string::npos) << coloured.screen;
}

TEST(RunStep, ColourOnlyWhereAllowed) {
  const auto coloured = run_driver_step({"Pull Docker images", "ok"}, {}, colour_terminal);
  // The mark is bold green and the time dim, each closed by its own reset, while the step's name
  // keeps the terminal's colour.
  EXPECT_NE(coloured.screen.find("  \x1b[1;32m✔\x1b[0m Pull Docker images  \x1b[2m1s\x1b[0m\r\n"), std::string::npos)
      << coloured.screen;

  const auto plain = run_driver_step({"Pull Docker images", "ok"}, {});
  EXPECT_NE(plain.screen.find("  ✔ Pull Docker images  1s\r\n"), std::string::npos) << plain.screen;
  // Paint closes coloured text with this reset, so its absence stands for no colour; other escapes
  // may still be there.
  EXPECT_EQ(plain.screen.find("\x1b[0m"), std::string::npos) << plain.screen;

  // Piped: no spinner, no colour, and a question fails for want of a terminal.
  const auto piped = os::run_command({{.description = "driver", .timeout = std::chrono::minutes(2),
                                       .env = {{"TERM", "xterm"}, {"NO_COLOR", ""}}, .stdin_data = ""},
                                      {test::onboard_driver_path(), "step", "Pull Docker images", "fail:down"}});
  // TERM and NO_COLOR are the same as in colour_terminal, so the missing colour is due to the pipe
  // alone. The checks below read the result, which has to exist first.
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(piped->exit_code, 1);
  // Compared as a whole, so a spinner frame or a drawn question would fail it. The step still runs
  // once and reports its error before the question is refused.
  EXPECT_EQ(piped->stdout_text,
            "  ✖ Pull Docker images  1s\n      down\nattempts 1\n"
            "result error Input cancelled (standard input is not a terminal)\n");
  EXPECT_EQ(piped->stderr_text, "");
}

}  // namespace
}  // namespace zentrix::onboard
