#pragma once

// The boot start logs its start under the daemon's target and, in docker mode, the
// container starts under the services' target.

#include <memory>

#include "base/log.h"

namespace zentrix::boot_start {

inline const std::shared_ptr<spdlog::logger>& daemon_logger() {
  static const auto l = log::get("daemon");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& services_logger() {
  static const auto l = log::get("services");
  return l;
}

}  // namespace zentrix::boot_start
