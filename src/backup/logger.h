#pragma once

// The one logger of the backup module.

#include <memory>

#include "base/log.h"

namespace zentrix::backup {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("backup");
  return l;
}

}  // namespace zentrix::backup
