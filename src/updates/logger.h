#pragma once

// The loggers of the updates module.

#include <memory>

#include "base/log.h"

namespace zentrix::updates {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("updates");
  return l;
}

// The native services' updates and rollbacks log under their own name.
inline const std::shared_ptr<spdlog::logger>& native_logger() {
  static const auto l = log::get("updates::native");
  return l;
}

}  // namespace zentrix::updates
