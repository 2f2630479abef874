#pragma once

// Binary logs shipped to the LAN share every few hours, when the LAN settings ask for it.
// The settings are read every period, so turning shipping on needs no daemon restart.

#include <cstdint>
#include <functional>

#include "backup/binlog.h"
#include "config/config.h"
#include "daemon/runtime.h"
#include "error/app_error.h"

namespace zentrix::scheduler {

struct LanShippingSources {
  std::function<Result<config::ZentrixConfig>()> load_config;
  std::function<Result<backup::BinlogShipResult>()> ship;
};
[[nodiscard]] LanShippingSources live_lan_shipping_sources();

// Shipping is on, LAN binlogs are on and there is a path to ship to.
[[nodiscard]] bool lan_binlog_shipping_wanted(const config::LanConfig& lan);

void lan_binlog_shipping_loop(const daemon::JobContext& ctx, std::uint32_t interval_hours,
                              const LanShippingSources& sources = live_lan_shipping_sources());

}  // namespace zentrix::scheduler
