#pragma once

// The one logger of the installer module.

#include <memory>

#include "base/log.h"

namespace zentrix::installer {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("installer");
  return l;
}

}  // namespace zentrix::installer
