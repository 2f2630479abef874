// Native-mode listing: rows from the native service table, PID files and installed
// artefacts, with a readiness probe of each running service.

#include <future>
#include <mutex>

#include <fmt/format.h>

#include "net/http_client.h"
#include "catalog/services.h"
#include "config/config.h"
#include "config/store.h"
#include "firestore/hospital.h"
#include "infra/infra.h"
#include "os/clock.h"
#include "os/net.h"
#include "os/process.h"
#include "process/pid_file.h"
#include "services/actuator.h"
#include "services/listing.h"
#include "services/local_listener.h"
#include "services/native_process.h"
#include "services/native_table.h"

namespace zentrix::services {

namespace {

constexpr std::chrono::seconds kNameCacheLife{20};
// Limits the connection and the whole request alike. A probe that has to ask both health addresses
// can therefore take about twice this.
constexpr std::chrono::seconds kHealthProbeTimeout{5};
constexpr std::uint16_t kFileServerPort = catalog::http_port(catalog::kFileServer);

// `mu` guards the other two fields. `filled` rather than an empty list marks a cache without
// content, because a hospital may have no service enabled and that answer is cached too.
struct NameCache {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> filled;
  std::vector<std::string> names;
};

NameCache& name_cache() {
  static NameCache cache;
  return cache;
}

// The services the hospital has enabled in its cloud record, else those installed here.
std::vector<std::string> enabled_or_installed(const config::ZentrixConfig& config) {
  // A missing hospital code, a failed connection and a failed read all fall back to what is
  // installed, so the page still lists services without the cloud. A read that succeeds is taken
  // as it is, even when it enables nothing.
  if (config.hospital_code.empty()) return installed_native_services(config);
  auto client = firestore::connect_firestore(config);
  if (!client) return installed_native_services(config);
  auto modules = firestore::fetch_service_modules(*client, config.hospital_code);
  if (!modules) return installed_native_services(config);
  return firestore::enabled_service_names(*modules);
}

// The names are cached for 20 seconds: the cloud read is too slow for every refresh.
std::vector<std::string> native_names(const config::ZentrixConfig& config) {
  auto& cache = name_cache();
  {
    std::lock_guard lock(cache.mu);
    // The age is cut to whole seconds before the comparison: 19.9 seconds counts as 19 and is a
    // hit, 20.0 is a miss.
    if (cache.filled &&
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *cache.filled) < kNameCacheLife) {
      return cache.names;
    }
  }
  // Runs without the lock, so a slow cloud read does not block other callers. Two that miss
  // together both fetch, and the later one to finish sets the cache. A fallback list is kept as
  // long as a cloud answer.
  auto names = enabled_or_installed(config);
  std::lock_guard lock(cache.mu);
  cache.filled = std::chrono::steady_clock::now();
  cache.names = names;
  return names;
}

bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Another user's program on the web server's port is not the web server running.
  if (foreign_service_listener("127.0.0.1", port, "the web server")) return false;
  // An accepted connection is enough; no request is sent, so this says nothing about what the
  // server would deliver.
  return os::tcp_connect_time("127.0.0.1", port, timeout).has_value();
}

// Carries the name because the probes run apart from the rows, and the result is matched back to
// its row by it.
struct NativeProbeResult {
  std::string name;
  ActuatorVerdict verdict = ActuatorVerdict::Undetermined;
  bool answered = false;
  std::uint64_t elapsed_ms = 0;
};

NativeProbeResult probe_native(const std::string& name, std::uint16_t port) {
  const auto probe = probe_native_health(port);
  return NativeProbeResult{name, probe.verdict, probe.answered, probe.latency_ms};
}

}  // namespace

ActuatorProbe probe_native_health(std::uint16_t management_port) {
  // Another user's program on the port while the service is down is no answer of the service.
  if (foreign_service_listener("127.0.0.1", management_port, "the service")) return {};
  // The request arrives const, so a copy takes the time limits; both health questions go through
  // this client.
  const HttpClient client = [](const net::HttpRequest& req) {
    net::HttpRequest r = req;
    r.connect_timeout = kHealthProbeTimeout;
    r.total_timeout = kHealthProbeTimeout;
    return net::http_request(r);
  };
  auto out = probe_actuator_health(client,
                                   fmt::format("http://127.0.0.1:{}/actuator/health/readiness", management_port));
  // The plain health is asked only when readiness answered without a verdict (not exposed,
  // secured). Readiness that did not answer at all is no answer: a management port not
  // bound yet, or one too busy to answer, must not be made "up" by a second question that
  // happens to get through.
  if (out.verdict == ActuatorVerdict::Undetermined && out.answered) {
    const auto second =
        probe_actuator_health(client, fmt::format("http://127.0.0.1:{}/actuator/health", management_port));
    // Only the verdict and the latency come from the second question. `answered` stays true from
    // the first, so a failed second one is later reported as an unreadable actuator, not an
    // unreachable one.
    out.verdict = second.verdict;
    if (second.answered) out.latency_ms = second.latency_ms;
  }
  return out;
}

void clear_native_name_cache() {
  auto& cache = name_cache();
  std::lock_guard lock(cache.mu);
  // An empty `filled` is what makes the next listing ask again.
  cache.filled.reset();
  cache.names.clear();
}

std::optional<std::uint64_t> process_run_time(std::uint32_t pid) {
  auto process = os::read_process(pid);
  if (!process) return std::nullopt;
  const auto now = os::time_since_boot();
  // Both times count from boot. A start that seems to lie ahead of now gives 0, because the
  // negative difference would become a huge number when cast to unsigned.
  if (process->start_time > now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - process->start_time).count());
}

std::string native_uptime_text(std::uint64_t s) {
  // Shows at most two units and drops the rest: 93784 seconds give "1d 2h", 7384 give "2h 3m", 184
  // give "3m" and 45 give "45s".
  if (s >= 86400) return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
  if (s % 86400 >= 3600) return fmt::format("{}h {}m", (s % 86400) / 3600, (s % 3600) / 60);
  if (s % 3600 >= 60) return fmt::format("{}m", (s % 3600) / 60);
  return fmt::format("{}s", s);
}

// Works in passes: build a row per service and note which ones to probe, run the probes together,
// let their results correct the rows, then put the database and file server rows in front.
// `run_time` is passed in, so the uptime source can be replaced.
Result<std::vector<ServiceInfo>> list_native_services(const config::ZentrixConfig& config, const RunTimeFn& run_time) {
  std::vector<ServiceInfo> rows;
  std::vector<std::pair<std::string, std::uint16_t>> jobs;
  for (const auto& name : native_names(config)) {
    ServiceInfo row;
    row.name = name;
    // The PID from the file is shown whether or not its process still runs; status, uptime and
    // probing rest on `live` instead.
    const auto pid = process::read_pid_file(config, name);
    const auto live = running_service_pid(config, name);
    if (pid) row.container_name = fmt::format("PID:{}", *pid);

    // A service with a web root is judged by its files and its port instead of a PID. Its name
    // must be in the catalogue, since the entry is used without a test. The error code keeps
    // `exists` from throwing, and a failed look counts as not installed.
    if (const auto root = web_root(config, name)) {
      std::error_code ec;
      if (!std::filesystem::exists(*root / "index.html", ec)) row.status = ServiceStatus::NotInstalled;
      else row.status = port_answers(catalog::find(name)->http_port, std::chrono::milliseconds(500))
                            ? ServiceStatus::Running : ServiceStatus::Stopped;
    } else if (live) {
      // Provisional for a service with a management port: the probe below may turn it into
      // starting or error.
      row.status = ServiceStatus::Running;
    } else {
      row.status = native_service_installed(config, name) ? ServiceStatus::Stopped : ServiceStatus::NotInstalled;
    }
    if (live) {
      if (auto mgmt = management_port(name)) jobs.emplace_back(name, *mgmt);
      if (auto secs = run_time(*live)) row.uptime = native_uptime_text(*secs);
    }

    auto meta = installed_jar_meta(config, name);
    // Two tests, as the read may fail or may succeed and find no metadata; both lead to the
    // fallback text.
    if (meta && *meta) {
      const auto& m = **meta;
      row.image = fmt::format("{}@{}", m.jar_file.empty() ? std::string("angular") : m.jar_file, m.short_sha);
    } else {
      row.image = name == catalog::kWebApp ? "angular" : name == catalog::kViewer ? "static" : "not installed";
    }
    const auto port = native_service_port(name);
    row.ports = {port ? fmt::format("{}:{}", *port, *port) : std::string()};
    rows.push_back(std::move(row));
  }

  std::vector<std::future<NativeProbeResult>> pending;
  // All probes start before the first result is awaited, so the wait is about that of the slowest
  // one, not the sum. `std::launch::async` prevents a deferred run inside `get`, and the name and
  // port are copied into each task.
  for (const auto& [name, port] : jobs) pending.push_back(std::async(std::launch::async, probe_native, name, port));
  for (auto& f : pending) {
    const NativeProbeResult r = f.get();
    for (auto& row : rows) {
      if (row.name != r.name || row.status != ServiceStatus::Running) continue;
      // Zero stands for no measured time, so the row shows none instead of an instant answer.
      row.health_response_ms = r.elapsed_ms == 0 ? std::nullopt : std::optional<std::uint64_t>(r.elapsed_ms);
      // Looked up again because the probe may have taken seconds. If the process has ended since,
      // there is no run time, `recent` is false and a verdict other than up becomes an error.
      const auto live = running_service_pid(config, row.name);
      const auto secs = live ? run_time(*live) : std::nullopt;
      // Within the time a start may take it is starting; past it, what it says is its state.
      const bool recent =
          secs && std::chrono::seconds(*secs) < std::chrono::duration_cast<std::chrono::seconds>(native_start_time());
      // Used only in the messages; a job exists only for a service that had a management port, so
      // 0 is just a fallback.
      const std::uint16_t mport = management_port(row.name).value_or(0);
      switch (r.verdict) {
        case ActuatorVerdict::Up:
          row.health = ServiceHealth::Healthy;
          row.detail = std::nullopt;
          break;
        case ActuatorVerdict::Down:
          // DOWN is an answer, so health is unhealthy even during a start; only the status tells a
          // recent start from a failure.
          row.health = ServiceHealth::Unhealthy;
          if (recent) {
            row.status = ServiceStatus::Starting;
            row.detail = "Started, not ready yet";
          } else {
            row.status = ServiceStatus::Error;
            row.detail = fmt::format("Not ready — actuator on :{} reports DOWN. Check the service log.", mport);
          }
          break;
        // Covers silence as well as an answer without a verdict. Health is left unknown in both
        // cases, and `answered` picks the text that fits.
        case ActuatorVerdict::Undetermined:
          row.health = std::nullopt;
          if (recent) {
            row.status = ServiceStatus::Starting;
            row.detail = "Starting — actuator not responding yet";
          } else {
            row.status = ServiceStatus::Error;
            row.detail = r.answered
                             ? fmt::format("Actuator not readable on :{} — enable and publicly expose "
                                           "/actuator/health/readiness (management endpoint appears disabled or secured).",
                                           mport)
                             : fmt::format("Actuator unreachable on :{} — is the management endpoint enabled, or its "
                                           "port mapped in Zentrix?", mport);
          }
          break;
      }
    }
  }

  std::vector<ServiceInfo> out;
  out.push_back(database_service_row(config));
  const bool data_path = config.zelv_data_path && !config.zelv_data_path->empty();
  // Asked even without a data path, because a port that answers earns the row a place by itself.
  // With neither a path nor an answer the row is left out.
  const bool serving = port_answers(kFileServerPort, std::chrono::milliseconds(600));
  if (data_path || serving) {
    ServiceInfo fs_row;
    fs_row.name = "File Server";
    fs_row.ports = {std::to_string(kFileServerPort)};
    fs_row.infra = true;
    fs_row.status = serving ? ServiceStatus::Running : ServiceStatus::Stopped;
    fs_row.detail = serving ? fmt::format("Serving the data tree on port {} (via the managed web server).", kFileServerPort)
                            : fmt::format("Not answering on port {} — start the web server (it shares the same nginx as "
                                          "the web app).",
                                          kFileServerPort);
    out.push_back(std::move(fs_row));
  }
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace zentrix::services
