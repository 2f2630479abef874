#pragma once

// The one logger of the updates module.

#include <memory>

#include "base/log.h"

namespace zentrix::updates {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("updates");
  return l;
}

}  // namespace zentrix::updates
