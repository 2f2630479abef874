#pragma once

// How far a backup or restore is: tables done out of all, told to the log (the daemon's
// and the CLI's) and to whoever watches the run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zentrix::backup {

// Called with the tables done and the total; from the threads doing the work, one call
// at a time.
using TableProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Counts finished tables from any thread; logs "{job}: {done}/{total} {what}" at most every
// few seconds and at the end, and hands every count to the watcher.
class ProgressCounter {
 public:
  ProgressCounter(std::string job, std::string what, std::uint64_t total, TableProgress watcher);
  void step();

 private:
  std::string job_;
  std::string what_;
  std::uint64_t total_ = 0;
  TableProgress watcher_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point last_log_;
};

}  // namespace zentrix::backup
