/*
 * Times small HTTP exchanges to tell whether the internet and the cloud endpoint answer and how
 * fast the line carries data, then turns the results into JSON. Both checks run in sequence: the
 * connectivity probe comes first, and the cloud probe and the transfers run only once it has
 * answered. A request that fails becomes a false flag or an empty value in the result, so callers
 * read the outcome there and not from the `Result`. Elapsed times come from the steady clock,
 * which clock adjustments do not disturb; the system clock serves the timestamps alone.
 */
#include "network/network_check.h"

#include "net/http_client.h"
#include "os/environment.h"
#include "base/json_write.h"

namespace zentrix::network {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The cast cuts off fractions: 1.9 ms gives 1 and 0.4 ms gives 0. A latency of 0 is therefore a
// real measurement, while "no answer" is an empty optional.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

base::SysTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// An error status such as 500 still comes back as a response, so a caller that needs success must
// test `ok()` as well. The total limit includes connecting, which is why both limits can hold the
// same value.
Result<net::HttpResponse> send(const HttpClient& client, std::string method, std::string url, std::string body = {}) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.connect_timeout = client.timeout;
  request.total_timeout = client.timeout;
  return net::http_request(request);
}

// The connectivity probe: answered (any status) with its latency, or not connected.
std::optional<std::uint64_t> probe_latency(const HttpClient& client, const NetworkEndpoints& endpoints) {
  // The figure covers the whole exchange, from connecting to the last byte of the body, so it is
  // larger than a bare network round trip.
  const auto start = Clock::now();
  if (!send(client, "GET", endpoints.probe_url)) return std::nullopt;
  return whole_ms(Clock::now() - start);
}

std::string join_url(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(path);
}

}  // namespace

NetworkEndpoints network_endpoints() {
  return {
      .probe_url = os::env_or("ZENTRIX_NET_PROBE_URL", "https://www.gstatic.com/generate_204"),
      .cloud_url = os::env_or("ZENTRIX_NET_CLOUD_URL", "https://firestore.googleapis.com/"),
      .speed_url = os::env_or("ZENTRIX_NET_SPEED_URL", "https://speed.cloudflare.com"),
  };
}

base::Json network_status_to_json(const NetworkStatus& s) {
  base::Json j;
  j["connected"] = s.connected;
  j["latency_ms"] = base::optional_json(s.latency_ms);
  j["gcp_reachable"] = s.gcp_reachable;
  j["gcp_latency_ms"] = base::optional_json(s.gcp_latency_ms);
  j["checked_at"] = base::format_rfc3339(s.checked_at, base::TimeSuffix::Z);
  return j;
}

base::Json speed_test_result_to_json(const SpeedTestResult& r) {
  base::Json j;
  j["connected"] = r.connected;
  j["latency_ms"] = base::optional_json(r.latency_ms);
  j["gcp_reachable"] = r.gcp_reachable;
  j["gcp_latency_ms"] = base::optional_json(r.gcp_latency_ms);
  j["download_mbps"] = base::optional_json(r.download_mbps);
  j["upload_mbps"] = base::optional_json(r.upload_mbps);
  j["download_bytes"] = r.download_bytes;
  j["upload_bytes"] = r.upload_bytes;
  j["duration_ms"] = r.duration_ms;
  j["tested_at"] = base::format_rfc3339(r.tested_at, base::TimeSuffix::Z);
  return j;
}

std::optional<double> megabits_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // Without this, a zero interval would divide by zero and report an infinite speed. For 1,000,000
  // bytes in 500 ms, the sum is 8,000,000 / (0.5 × 1,000,000) = 16.0.
  if (elapsed.count() <= 0) return std::nullopt;
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  return static_cast<double>(bytes) * 8.0 / (seconds * 1'000'000.0);
}

std::pair<bool, std::optional<std::uint64_t>> probe_gcp_reachability(const HttpClient& client) {
  const auto start = Clock::now();
  if (!send(client, "GET", network_endpoints().cloud_url)) return {false, std::nullopt};
  return {true, whole_ms(Clock::now() - start)};
}

Result<NetworkStatus> check_connectivity() {
  const HttpClient client{10s};
  const auto endpoints = network_endpoints();
  NetworkStatus status;
  status.latency_ms = probe_latency(client, endpoints);
  status.connected = status.latency_ms.has_value();
  // Without a connection the cloud is not asked at all, so `gcp_reachable` being false can also
  // mean "not tried".
  if (status.connected) std::tie(status.gcp_reachable, status.gcp_latency_ms) = probe_gcp_reachability(client);
  status.checked_at = now();
  return status;
}

Result<SpeedTestResult> measure_internet_speed() {
  const HttpClient client{30s};
  const auto endpoints = network_endpoints();
  const auto start = Clock::now();
  SpeedTestResult result;

  result.latency_ms = probe_latency(client, endpoints);
  result.connected = result.latency_ms.has_value();
  // An offline server skips the transfers and their time-outs. The result still carries its
  // duration and time, with both rates empty and both byte counts 0.
  if (!result.connected) {
    result.duration_ms = whole_ms(Clock::now() - start);
    result.tested_at = now();
    return result;
  }
  std::tie(result.gcp_reachable, result.gcp_latency_ms) = probe_gcp_reachability(client);

  // Only a transfer the server took as asked is a figure: an error page's few bytes (or
  // a refused upload) would pass for a speed the line never carried.
  const auto down_start = Clock::now();
  if (auto down = send(client, "GET", join_url(endpoints.speed_url, "__down?bytes=" + std::to_string(kDownloadBytes)));
      down && down->ok()) {
    const auto elapsed = Clock::now() - down_start;
    // Counts the bytes that arrived, not the number asked for, so the rate stays true if the
    // server sends a shorter body.
    result.download_bytes = down->body.size();
    result.download_mbps = megabits_per_second(result.download_bytes, elapsed);
  }

  const auto up_start = Clock::now();
  if (auto up = send(client, "POST", join_url(endpoints.speed_url, "__up"), std::string(kUploadBytes, '\0'));
      up && up->ok()) {
    const auto elapsed = Clock::now() - up_start;
    // A 2xx answer stands for the whole body having been taken; otherwise the count stays 0 and
    // the rate empty.
    result.upload_bytes = kUploadBytes;
    result.upload_mbps = megabits_per_second(kUploadBytes, elapsed);
  }

  // Covers both probes and both transfers. With four requests of at most 30 s each, a very slow
  // line can take about two minutes.
  result.duration_ms = whole_ms(Clock::now() - start);
  result.tested_at = now();
  return result;
}

}  // namespace zentrix::network
