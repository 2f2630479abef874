/*
 * Ships binary logs to the LAN share from a timer loop. Each tick loads the configuration, checks
 * it with lan_binlog_shipping_wanted and then calls the ship function; both calls go through
 * LanShippingSources, so a caller can substitute its own. A failed load or shipment is logged and
 * the loop waits for the next tick.
 */
#include "scheduler/lan_shipping.h"

#include <algorithm>

#include "config/store.h"
#include "scheduler/logger.h"

namespace zentrix::scheduler {

LanShippingSources live_lan_shipping_sources() { return {config::load_config, backup::ship_binlogs_to_lan}; }

bool lan_binlog_shipping_wanted(const config::LanConfig& lan) {
  return lan.enabled && lan.binlog_enabled && !lan.path.empty();
}

void lan_binlog_shipping_loop(const daemon::JobContext& ctx, std::uint32_t interval_hours,
                              const LanShippingSources& sources) {
  // An interval of 0 becomes 1 hour. The period is fixed here for the life of the loop; the
  // configuration read on each tick does not change it.
  const std::uint32_t hours = std::max<std::uint32_t>(1, interval_hours);
  logger()->info("LAN binlog shipping loop started: every {}h", hours);
  daemon::PeriodicTimer timer(ctx, daemon::job_period(hours, std::chrono::hours(1)));
  while (timer.tick()) {
    const auto config = sources.load_config();
    if (!config) {
      logger()->warn("LAN binlog shipping: failed to load config: {}", config.error().to_string());
      continue;
    }
    if (!lan_binlog_shipping_wanted(config->lan)) {
      logger()->debug("LAN binlog shipping: disabled, skipping");
      continue;
    }
    const auto result = sources.ship();
    if (!result) {
      logger()->error("LAN binlog shipping: failed: {}", result.error().to_string());
    } else if (result->files_shipped > 0) {
      logger()->info("LAN binlog shipping: shipped {} files ({} bytes) in {}s", result->files_shipped,
                     result->bytes_shipped, result->duration_seconds);
    }
  }
}

}  // namespace zentrix::scheduler
