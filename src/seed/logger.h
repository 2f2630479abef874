#pragma once

// The one logger of the seed module.

#include <memory>

#include "base/log.h"

namespace zentrix::seed {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("seed");
  return l;
}

}  // namespace zentrix::seed
