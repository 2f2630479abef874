#pragma once

// Runs one unit of the wizard's work under a spinner, prints its verdict and, when it
// failed, lets the operator retry it, skip it or stop the setup.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "onboard/spinner.h"

namespace zentrix::onboard {

using StepOutcome = std::expected<void, std::string>;
// Started afresh for every attempt.
using StepBody = std::function<StepOutcome()>;
// A step that goes on past a part that failed: success with the text saying what failed
// (empty when nothing did), shown under its verdict.
using NotedOutcome = std::expected<std::string, std::string>;
using NotedStepBody = std::function<NotedOutcome()>;

[[nodiscard]] std::unique_ptr<Spinner> step_spinner(std::string_view message);

[[nodiscard]] std::string format_step_elapsed(std::uint64_t seconds);

// Success after the body succeeded or the operator skipped it; `Stopped at "{label}".`
// when the operator stopped; "Input cancelled ({})" when the question failed.
[[nodiscard]] StepOutcome run_step(std::string_view label, const StepBody& body);
// The same for a step whose success may carry a note: its lines follow the ✔ line in yellow.
[[nodiscard]] StepOutcome run_noted_step(std::string_view label, const NotedStepBody& body);
// A plain step's outcome as a noted one, without a note.
[[nodiscard]] NotedOutcome without_note(const StepOutcome& outcome);
// A step the setup goes on past when it fails (the TLS step): its failure is the note.
[[nodiscard]] NotedOutcome failure_as_note(const StepOutcome& outcome);

}  // namespace zentrix::onboard
