#pragma once

// The host's load and the services' state at one moment, as the status report, GET
// /api/system, the GUI and the command line show it; the fill of one disk for the
// watchdog's disk alerts; and the summary of the host the GUI's system screen shows.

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

// What the host is: its system, processor count, memory and free disk. The sizes are
// GiB, not rounded.
struct SystemInfo {
  std::string os;
  std::string arch;
  std::string hostname;
  std::uint64_t cpu_cores = 0;
  double total_ram_gb = 0;
  double disk_free_gb = 0;
};

[[nodiscard]] nlohmann::ordered_json system_info_to_json(const SystemInfo& info);

// What the summary is made of, as the host tells it.
struct HostFacts {
  std::string host_name;  // empty when the host has none
  unsigned cpus = 0;
  std::uint64_t total_memory_bytes = 0;
  std::vector<os::DiskInfo> disks;
};

// Free disk is every free block of every disk (those kept for root too); a disk of
// size 0 counts for nothing, and a host without a name (or one that is not UTF-8) is
// "unknown".
[[nodiscard]] SystemInfo system_info_from(const HostFacts& facts);
// This host's summary, read afresh. Never fails: what cannot be read counts as 0.
[[nodiscard]] SystemInfo read_system_info();

}  // namespace zentrix::telemetry
