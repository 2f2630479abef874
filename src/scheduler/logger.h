#pragma once

// The one logger of the scheduled jobs (backups, inbox, binlog shipping).

#include <memory>

#include "base/log.h"

namespace zentrix::scheduler {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("daemon::scheduler");
  return l;
}

}  // namespace zentrix::scheduler
