#include "os/stop_signals.h"

#include <csignal>

#include <array>

namespace zentrix::os {

namespace {

const std::array<StopSignal, 2> kStopSignals{{
    {SIGINT, "SIGINT", true},
    {SIGTERM, "SIGTERM", false},
}};

}  // namespace

std::span<const StopSignal> stop_signals() { return kStopSignals; }

const StopSignal* find_stop_signal(int number) {
  for (const auto& s : kStopSignals) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

}  // namespace zentrix::os
