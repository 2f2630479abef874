#pragma once

// The status reporter logs beside the other scheduled jobs.

#include <memory>

#include "base/log.h"

namespace zentrix::status_report {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("daemon::scheduler");
  return l;
}

}  // namespace zentrix::status_report
