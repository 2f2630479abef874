#pragma once

// The host's load and the services' state at one moment, as the status report, GET
// /api/system, the GUI and the command line show it; and the fill of one disk for the
// watchdog's disk alerts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.h"
#include "os/system_info.h"
#include "services/service_info.h"

namespace zentrix::telemetry {

struct ServiceSnapshot {
  services::ServiceStatus status = services::ServiceStatus::Stopped;
  std::optional<std::uint64_t> health_ms;
};

struct TelemetrySnapshot {
  std::string timestamp;  // RFC 3339, UTC
  double cpu_percent = 0;
  double ram_gb = 0;
  double disk_percent = 0;
  std::map<std::string, ServiceSnapshot> services;
};

struct DiskUsage {
  std::string name;  // where the disk is mounted
  double total_gb = 0;
  double available_gb = 0;
  double used_percent = 0;  // not a number for a disk of size 0
};

[[nodiscard]] nlohmann::ordered_json telemetry_snapshot_to_json(const TelemetrySnapshot& snapshot);

using ServiceLister = std::function<Result<std::vector<services::ServiceInfo>>()>;

// Samples the CPU twice 250 ms apart; a failing service list leaves `services` empty.
// Without a lister the current deployment mode's service list is used.
[[nodiscard]] TelemetrySnapshot collect_telemetry_snapshot(const ServiceLister& list = {});

// The same in two steps for a caller that waits without a thread: the first CPU reading
// now, the rest once kCpuSampleWindow has passed.
inline constexpr std::chrono::milliseconds kCpuSampleWindow{250};
[[nodiscard]] std::optional<os::CpuTimes> start_telemetry_snapshot();
[[nodiscard]] TelemetrySnapshot finish_telemetry_snapshot(const std::optional<os::CpuTimes>& first,
                                                          const ServiceLister& list = {});

[[nodiscard]] DiskUsage disk_usage(const os::DiskInfo& disk);

// The share of the summed size of the disks that is not available; 0 without any size.
[[nodiscard]] double disk_percent(const std::vector<os::DiskInfo>& disks);

}  // namespace zentrix::telemetry
