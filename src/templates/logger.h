#pragma once

// The one logger of the templates module.

#include <memory>

#include "base/log.h"

namespace zentrix::templates {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("templates");
  return l;
}

}  // namespace zentrix::templates
