#pragma once

// A program run on a pseudo-terminal, as an operator's terminal would run it: keys are
// written to it, its screen (standard output and error together) is read until a text
// appears, and its exit code is collected.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace zentrix::test {

class PtySession {
 public:
  // `env` comes on top of the test's own environment (TERM, NO_COLOR, PATH, ...).
  PtySession(std::vector<std::string> argv, const EnvList& env);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void send(std::string_view keys);
  // True once `text` is on the screen read so far; false when the program ended or the
  // bound passed first.
  bool wait_for(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(120));
  // The same for the `n`-th time `text` is on the screen, for a question asked again.
  bool wait_for_nth(std::string_view text, std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(120));
  // The same for `text` after the first `marker` on the screen.
  bool wait_for_after(std::string_view marker, std::string_view text,
                      std::chrono::milliseconds bound = std::chrono::seconds(120));
  // Reads the rest of the screen until the program closes the terminal, then its exit code.
  int finish();
  const std::string& screen() const { return screen_; }
  // The terminal's own end: its settings (tcgetattr) are those the program sees.
  int master() const { return master_; }
  void signal(int sig) const { child_.signal(sig); }

 private:
  // Reads what is there, waiting up to `wait`; false at the end of the output.
  bool read_some(std::chrono::milliseconds wait);
  bool wait_until_seen(const std::function<bool()>& seen, std::chrono::milliseconds bound);

  int master_ = -1;
  ChildProcess child_;
  std::string screen_;
};

// The built driver of the wizard's prompts; see programs/onboard_driver.cpp.
std::string onboard_driver_path();

// The screen without escape sequences and carriage returns.
std::string strip_escapes(std::string_view screen);

}  // namespace zentrix::test
