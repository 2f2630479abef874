/*
 * Writes the flows' text to standard output and flushes it on each call; styled text and the error
 * line use that same stream.
 */
#include "onboard/flow_text.h"

#include <cstdio>

#include <fmt/format.h>

namespace zentrix::onboard {

void print_flow_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string out_styled(std::string_view text, Style style) { return styled(1, text, style); }

void print_flow_error(std::string_view text, Style cross) {
  print_flow_text(fmt::format("\n  {} {}\n\n", out_styled("✖", cross), text));
}

}  // namespace zentrix::onboard
