#pragma once

// Whether the internet and Google Cloud can be reached from this server, and how fast
// the line is. Network failures are results; nothing here touches the configuration.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json_fwd.h"
#include "base/time_text.h"
#include "error/app_error.h"

namespace zentrix::network {

struct NetworkStatus {
  bool connected = false;
  std::optional<std::uint64_t> latency_ms;
  bool gcp_reachable = false;
  std::optional<std::uint64_t> gcp_latency_ms;
  base::SysTime checked_at{};
};

struct SpeedTestResult {
  bool connected = false;
  std::optional<std::uint64_t> latency_ms;
  bool gcp_reachable = false;
  std::optional<std::uint64_t> gcp_latency_ms;
  std::optional<double> download_mbps;
  std::optional<double> upload_mbps;
  std::uint64_t download_bytes = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t duration_ms = 0;
  base::SysTime tested_at{};
};

inline constexpr std::uint64_t kDownloadBytes = 1'000'000;
inline constexpr std::uint64_t kUploadBytes = 500'000;

// The public services the checks talk to. Each has an environment override:
// ZENTRIX_NET_PROBE_URL (answers 204), ZENTRIX_NET_CLOUD_URL (a Google Cloud API root)
// and ZENTRIX_NET_SPEED_URL (serves "/__down?bytes=N" and accepts "/__up").
struct NetworkEndpoints {
  std::string probe_url;
  std::string cloud_url;
  std::string speed_url;
};
[[nodiscard]] NetworkEndpoints network_endpoints();

// How the requests of one check are made: every request, body included, ends within
// `timeout`.
struct HttpClient {
  std::chrono::milliseconds timeout;
};

[[nodiscard]] base::Json network_status_to_json(const NetworkStatus& status);
[[nodiscard]] base::Json speed_test_result_to_json(const SpeedTestResult& result);

// bytes × 8 / (seconds × 1 000 000); none when no time passed.
[[nodiscard]] std::optional<double> megabits_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// Any answer, whatever its status, means reachable (with its whole milliseconds).
[[nodiscard]] std::pair<bool, std::optional<std::uint64_t>> probe_gcp_reachability(const HttpClient& client);

[[nodiscard]] Result<NetworkStatus> check_connectivity();
[[nodiscard]] Result<SpeedTestResult> measure_internet_speed();

}  // namespace zentrix::network
