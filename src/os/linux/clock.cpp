/*
 * Reads CLOCK_BOOTTIME, which unlike CLOCK_MONOTONIC keeps counting while the machine is
 * suspended.
 */
#include "os/clock.h"

#include <time.h>

namespace zentrix::os {

std::chrono::nanoseconds time_since_boot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace zentrix::os
