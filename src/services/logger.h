#pragma once

// The one logger of the services module.

#include <memory>

#include "base/log.h"

namespace zentrix::services {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("services");
  return l;
}

}  // namespace zentrix::services
