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

[[nodiscard]] std::unique_ptr<Spinner> step_spinner(std::string_view message);

[[nodiscard]] std::string format_step_elapsed(std::uint64_t seconds);

// Success after the body succeeded or the operator skipped it; `Stopped at "{label}".`
// when the operator stopped; "Input cancelled ({})" when the question failed.
[[nodiscard]] StepOutcome run_step(std::string_view label, const StepBody& body);

}  // namespace zentrix::onboard
