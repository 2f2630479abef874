/*
 * Gathers the host's CPU, memory and disk load with the services' state into one snapshot, builds
 * a separate summary of the host, and turns both into JSON. A snapshot needs two CPU readings:
 * start_telemetry_snapshot gives the first, the caller lets kCpuSampleWindow pass, and
 * finish_telemetry_snapshot takes the second and reads the rest; collect_telemetry_snapshot does
 * it all by blocking its thread. For the summary, read_system_info fills HostFacts and
 * system_info_from computes from them. A CPU, memory or service reading that fails leaves its
 * field at the default instead of failing the call.
 */
#include "telemetry/telemetry.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "os/machine.h"
#include "services/listing.h"

namespace zentrix::telemetry {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

nlohmann::ordered_json telemetry_snapshot_to_json(const TelemetrySnapshot& snapshot) {
  // Starts as an object, so that a snapshot without services gives {} and not null.
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  for (const auto& [name, s] : snapshot.services) {
    services[name] = {{"status", services::status_text(s.status)}, {"health_ms", base::optional_json(s.health_ms)}};
  }
  return {{"timestamp", snapshot.timestamp},
          {"cpu_percent", snapshot.cpu_percent},
          {"ram_gb", snapshot.ram_gb},
          {"disk_percent", snapshot.disk_percent},
          {"services", std::move(services)}};
}

DiskUsage disk_usage(const os::DiskInfo& disk) {
  DiskUsage usage;
  usage.name = disk.mount;
  usage.total_gb = static_cast<double>(disk.total_bytes) / kGiB;
  usage.available_gb = static_cast<double>(disk.available_bytes) / kGiB;
  usage.used_percent = (usage.total_gb - usage.available_gb) / usage.total_gb * 100.0;
  return usage;
}

// Sums the bytes before dividing, so large disks weigh more: 50 of 100 available and 30 of 300
// available give (400 - 80) / 400 = 80 %, not the mean of 50 % and 90 %.
double disk_percent(const std::vector<os::DiskInfo>& disks) {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  for (const auto& d : disks) {
    total += d.total_bytes;
    available += d.available_bytes;
  }
  if (total == 0) return 0.0;
  return static_cast<double>(total - available) / static_cast<double>(total) * 100.0;
}

// One reading of the counters gives no usage: the share comes from two readings.
TelemetrySnapshot collect_telemetry_snapshot(const ServiceLister& list) {
  const auto first = start_telemetry_snapshot();
  std::this_thread::sleep_for(kCpuSampleWindow);
  return finish_telemetry_snapshot(first, list);
}

std::optional<os::CpuTimes> start_telemetry_snapshot() { return os::read_cpu_times(); }

TelemetrySnapshot finish_telemetry_snapshot(const std::optional<os::CpuTimes>& first, const ServiceLister& list) {
  TelemetrySnapshot snapshot;
  const auto second = os::read_cpu_times();
  // With either reading missing there is no interval to measure, and cpu_percent stays 0.
  if (first && second) snapshot.cpu_percent = os::cpu_percent_between(*first, *second);
  if (auto memory = os::read_memory_info()) {
    // The min keeps the unsigned subtraction from wrapping to a huge number if more memory is
    // reported available than there is in total; the result is then 0.
    snapshot.ram_gb = static_cast<double>(memory->total_bytes - std::min(memory->total_bytes, memory->available_bytes)) / kGiB;
  }
  snapshot.disk_percent = disk_percent(os::list_disks());
  auto rows = list ? list() : services::list_services();
  if (rows) {
    // Keyed by name: the JSON lists services in name order, and a later row replaces an earlier
    // one of the same name.
    for (const auto& row : *rows) snapshot.services[row.name] = {row.status, row.health_response_ms};
  }
  snapshot.timestamp = base::now_rfc3339(base::TimeSuffix::Z);
  return snapshot;
}

nlohmann::ordered_json system_info_to_json(const SystemInfo& info) {
  return {{"os", info.os},
          {"arch", info.arch},
          {"hostname", info.hostname},
          {"cpu_cores", info.cpu_cores},
          {"total_ram_gb", info.total_ram_gb},
          {"disk_free_gb", info.disk_free_gb}};
}

SystemInfo system_info_from(const HostFacts& facts) {
  SystemInfo info;
  info.os = std::string(os::kPlatformName);
  info.arch = std::string(os::kArchName);
  // A name the page could not show (not UTF-8) is as good as none.
  info.hostname = facts.host_name.empty() || !base::is_valid_utf8(facts.host_name) ? "unknown" : facts.host_name;
  info.cpu_cores = facts.cpus;
  info.total_ram_gb = static_cast<double>(facts.total_memory_bytes) / kGiB;
  // Summed as whole bytes first, so the sum carries no rounding of its parts.
  std::uint64_t free = 0;
  for (const auto& disk : facts.disks) {
    // Adds free_bytes, whereas disk_usage and disk_percent work with available_bytes, so the
    // figures need not match.
    if (disk.total_bytes > 0) free += disk.free_bytes;
  }
  info.disk_free_gb = static_cast<double>(free) / kGiB;
  return info;
}

SystemInfo read_system_info() {
  HostFacts facts;
  facts.host_name = os::host_name();
  facts.cpus = os::online_cpu_count();
  if (auto memory = os::read_memory_info()) facts.total_memory_bytes = memory->total_bytes;
  facts.disks = os::list_disks();
  return system_info_from(facts);
}

}  // namespace zentrix::telemetry
