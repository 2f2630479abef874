#pragma once

// Output of the wizard's flows and of `sync`: lines on standard output, flushed at once so
// that they keep their place among the questions drawn on standard error.

#include <string>
#include <string_view>

#include "onboard/style.h"

namespace zentrix::onboard {

void print_flow_text(std::string_view text);

// `text` styled for standard output.
[[nodiscard]] std::string out_styled(std::string_view text, Style style);

// "\n  ✖ {text}\n\n": how an error that ends a flow is shown.
void print_flow_error(std::string_view text, Style cross = bold_red);

}  // namespace zentrix::onboard
