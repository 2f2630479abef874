#include "onboard/spinner.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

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
  ticker_ = std::jthread([this](std::stop_token stop) {
    std::size_t tick = 0;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      draw(tick++);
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
  ticker_.request_stop();
  ticker_.join();
  write_stderr("\r\x1b[2K");
}

}  // namespace zentrix::onboard
