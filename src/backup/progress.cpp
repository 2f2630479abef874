/*
 * Each finished item is counted, logged when due and passed to the watcher under a single lock, so
 * counts come out in order.
 */
#include "backup/progress.h"

#include "backup/logger.h"

namespace zentrix::backup {

namespace {

constexpr auto kLogEvery = std::chrono::seconds(5);

}  // namespace

ProgressCounter::ProgressCounter(std::string job, std::string what, std::uint64_t total, TableProgress watcher)
    : job_(std::move(job)), what_(std::move(what)), total_(total), watcher_(std::move(watcher)),
      last_log_(std::chrono::steady_clock::now()) {}

void ProgressCounter::step() {
  std::lock_guard lock(mutex_);
  ++done_;
  const auto now = std::chrono::steady_clock::now();
  // The clock starts at construction, so a run under five seconds logs just its last count.
  if (done_ == total_ || now - last_log_ >= kLogEvery) {
    last_log_ = now;
    logger()->info("{}: {}/{} {}", job_, done_, total_, what_);
  }
  // Still under the mutex: a watcher that calls step() on this counter would deadlock, and a slow
  // one holds up the other workers.
  if (watcher_) watcher_(done_, total_);
}

}  // namespace zentrix::backup
