#pragma once

// The watchdog logs beside the other scheduled jobs.

#include <memory>

#include "base/log.h"

namespace zentrix::watchdog {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("daemon::scheduler");
  return l;
}

}  // namespace zentrix::watchdog
