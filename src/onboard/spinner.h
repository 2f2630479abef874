#pragma once

// The spinner line of a running step, drawn on standard error by a ticker thread. Nothing
// is drawn when standard error is no terminal. A console log line written meanwhile clears
// the spinner's line first and the spinner is drawn again below it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zentrix::onboard {

class Spinner {
 public:
  explicit Spinner(std::string message);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Stops the ticker and removes the line; later calls do nothing.
  void finish_and_clear();

 private:
  void draw(std::size_t tick);

  std::string message_;
  std::chrono::steady_clock::time_point start_;
  bool drawing_;
  std::mutex mutex_;
  std::size_t tick_ = 0;   // under mutex_
  bool stopped_ = false;   // under mutex_
  std::condition_variable_any wake_;
  std::jthread ticker_;
};

}  // namespace zentrix::onboard
