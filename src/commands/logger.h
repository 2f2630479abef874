#pragma once

// The one logger of the commands module.

#include <memory>

#include "base/log.h"

namespace zentrix::commands {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("commands");
  return l;
}

}  // namespace zentrix::commands
