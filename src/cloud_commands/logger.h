#pragma once

// The one logger of the cloud commands: the daemon's scheduled-job target.

#include <memory>

#include "base/log.h"

namespace zentrix::cloud_commands {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("daemon::scheduler");
  return l;
}

}  // namespace zentrix::cloud_commands
