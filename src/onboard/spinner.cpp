/*
 * Draws a line with a turning glyph, a message and the elapsed seconds, repainted by a ticker
 * thread about every 90 ms. The ticker and the console guard, which lets log lines through, both
 * draw under mutex_, so their output doesn't mix. finish_and_clear, also run by the destructor,
 * removes the guard, joins the ticker and then wipes the line.
 */
#include "onboard/spinner.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "onboard/style.h"
#include "os/terminal.h"

namespace zentrix::onboard {

namespace {

constexpr std::array<std::string_view, 10> spinner_glyphs{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto spinner_tick = std::chrono::milliseconds(90);

void write_stderr(std::string_view text) { os::write_terminal(2, text); }

}  // namespace

Spinner::Spinner(std::string message)
    : message_(std::move(message)), start_(std::chrono::steady_clock::now()), drawing_(os::is_terminal(2)) {
  if (!drawing_) return;
  // A log line (a warning of the running step) starts on a line of its own, and the
  // spinner is drawn again below it.
  log::set_console_guard(this, [this](const std::function<void()>& write_line) {
    std::lock_guard lock(mutex_);
    write_stderr("\r\x1b[2K");
    write_line();
    if (!stopped_) draw(tick_);
  });
  ticker_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      draw(tick_++);
      // The predicate is constant, so only the timeout or a stop request ends the wait; mutex_ is
      // free meanwhile, which lets a log line in.
      wake_.wait_for(lock, stop, spinner_tick, [] { return false; });
    }
  });
}

Spinner::~Spinner() { finish_and_clear(); }

void Spinner::draw(std::size_t tick) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  const bool colour = stream_allows_colour(2);
  write_stderr(fmt::format("\r\x1b[2K  {} {}  {}", paint(spinner_glyphs[tick % spinner_glyphs.size()], cyan, colour),
                           message_, paint(fmt::format("{}s", seconds.count()), dimmed, colour)));
}

void Spinner::finish_and_clear() {
  if (!ticker_.joinable()) return;
  log::clear_console_guard(this);
  ticker_.request_stop();
  // Joined before mutex_ is taken: the ticker needs it to leave its wait, so holding it here would
  // deadlock.
  ticker_.join();
  std::lock_guard lock(mutex_);
  stopped_ = true;
  write_stderr("\r\x1b[2K");
}

}  // namespace zentrix::onboard
