#pragma once

// Waiting on a flow's terminal for the n-th time a text shows: questions are drawn again
// for every attempt, and keys typed before a question is drawn are dropped with the
// terminal's pending input.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/pty_session.h"

namespace zentrix::test {

inline std::size_t times_shown(const std::string& screen, std::string_view text) {
  std::size_t n = 0;
  for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
  return n;
}

// True once `text` was shown `times` times (escape sequences left out).
inline bool wait_for_times(PtySession& session, std::string_view text, std::size_t times,
                           std::chrono::milliseconds bound = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (times_shown(strip_escapes(session.screen()), text) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Reads what arrived meanwhile; the text waited for here never comes.
    (void)session.wait_for("\x01\x02\x03", std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace zentrix::test
