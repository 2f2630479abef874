#pragma once

// A job clock that moves only when a job waits: each wait jumps to its end at once, so
// a job's minutes of waiting run in no time and in a known order. Hooks run when the
// clock first reaches their instant (say, bringing a peer up 21 s into a wait).

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "daemon/runtime.h"

namespace zentrix::test {

class ManualJobClock final : public daemon::JobClock {
 public:
  ManualJobClock();

  Instant now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  bool sleep_until(Instant until, const std::stop_token& stop) const override;

  // Moves the clock forward as time spent working (not waiting).
  void advance(std::chrono::steady_clock::duration by);
  // Runs `hook` once, when the clock first reaches start + `at`.
  void at(std::chrono::steady_clock::duration at, std::function<void()> hook);
  // The instant the clock started at.
  [[nodiscard]] Instant start() const { return start_; }
  // How many waits returned so far.
  [[nodiscard]] std::size_t sleeps() const;

 private:
  void move_to(Instant to) const;

  Instant start_;
  std::chrono::system_clock::time_point wall_start_;
  mutable std::mutex mutex_;
  mutable Instant now_;
  mutable std::size_t sleeps_ = 0;
  mutable std::vector<std::pair<Instant, std::function<void()>>> hooks_;
};

}  // namespace zentrix::test
