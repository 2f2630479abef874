#pragma once

// The one logger of the mdns module.

#include <memory>

#include "base/log.h"

namespace zentrix::mdns {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("mdns");
  return l;
}

}  // namespace zentrix::mdns
