/*
 * Keeps a simulated time that jumps straight to the end of a wait. Sleeping and advancing both go
 * through move_to, which stops at the hooks due on the way; wall time is derived from the same
 * offset.
 */
#include "support/manual_clock.h"

#include <algorithm>

namespace zentrix::test {

ManualJobClock::ManualJobClock()
    : start_(std::chrono::steady_clock::now()), wall_start_(std::chrono::system_clock::now()), now_(start_) {}

daemon::JobClock::Instant ManualJobClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualJobClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

bool ManualJobClock::sleep_until(Instant until, const std::stop_token& stop) const {
  if (stop.stop_requested()) return false;
  move_to(until);
  std::lock_guard lock(mutex_);
  ++sleeps_;
  // Asked again because a hook run during the jump may have requested the stop; the wait still
  // counts in sleeps.
  return !stop.stop_requested();
}

void ManualJobClock::advance(std::chrono::steady_clock::duration by) { move_to(now() + by); }

void ManualJobClock::at(std::chrono::steady_clock::duration at, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_.emplace_back(start_ + at, std::move(hook));
}

std::size_t ManualJobClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void ManualJobClock::move_to(Instant to) const {
  // Hooks run outside the lock, in the order of their instants, with the clock at each.
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // With a hook at 21 s, a wait from 0 to 60 s stops at 21 s, runs it, then goes on to 60 s.
      auto due = std::ranges::min_element(hooks_, {}, [](const auto& h) { return h.first; });
      if (due == hooks_.end() || due->first > to) {
        now_ = std::max(now_, to);
        return;
      }
      now_ = std::max(now_, due->first);
      hook = std::move(due->second);
      // Removed before it runs, so a hook runs once and may add others.
      hooks_.erase(due);
    }
    hook();
  }
}

}  // namespace zentrix::test
