/*
 * Runs a step's body under a spinner, times it and prints the verdict, repeating the body as long
 * as it fails and the operator picks retry. run_step is run_noted_step with an empty note, so both
 * share one loop. Verdicts go to standard output, while the spinner and the question are drawn on
 * standard error.
 */
#include "onboard/step_runner.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "onboard/prompt.h"
#include "onboard/style.h"

namespace zentrix::onboard {

namespace {

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so the verdict is out before the question appears on the other stream.
  std::fflush(stdout);
}

}  // namespace

std::unique_ptr<Spinner> step_spinner(std::string_view message) { return std::make_unique<Spinner>(std::string(message)); }

// A step of less than a second shows as 1s; 125 gives "2m 05s", and 3700 stays in minutes as "61m
// 40s".
std::string format_step_elapsed(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds == 0 ? 1 : seconds);
  return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

NotedOutcome without_note(const StepOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return std::string();
}

// Success with the error as its note, so run_noted_step shows a ✔ and doesn't ask.
NotedOutcome failure_as_note(const StepOutcome& outcome) {
  if (!outcome) return outcome.error();
  return std::string();
}

StepOutcome run_step(std::string_view label, const StepBody& body) {
  return run_noted_step(label, [&body] { return without_note(body()); });
}

StepOutcome run_noted_step(std::string_view label, const NotedStepBody& body) {
  for (;;) {
    auto spinner = step_spinner(label);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = body();
    spinner->finish_and_clear();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const auto elapsed = styled(1, format_step_elapsed(static_cast<std::uint64_t>(seconds.count())), dimmed);
    if (outcome) {
      print_out(fmt::format("  {} {}  {}\n", styled(1, "✔", bold_green), label, elapsed));
      for (const auto line : base::split_lines(*outcome)) print_out(fmt::format("      {}\n", styled(1, line, yellow)));
      return {};
    }
    print_out(fmt::format("  {} {}  {}\n", styled(1, "✖", bold_red), label, elapsed));
    for (const auto line : base::split_lines(outcome.error())) print_out(fmt::format("      {}\n", styled(1, line, red)));
    const auto choice = select("What now?", {"Retry this step", "Skip it and continue", "Stop setup"}, 0);
    if (!choice) return std::unexpected(input_cancelled(choice.error()));
    // A skipped step returns the same success as one that worked, so the caller can't tell them
    // apart.
    if (*choice == 1) return {};
    if (*choice == 2) return std::unexpected(fmt::format("Stopped at \"{}\".", label));
  }
}

}  // namespace zentrix::onboard
