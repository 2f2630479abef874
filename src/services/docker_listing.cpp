// Docker-mode listing: the containers of known hospital services, each matched by image
// or name, with a health probe of each running one.

#include <algorithm>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time_text.h"
#include "catalog/services.h"
#include "config/config.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "net/http_client.h"
#include "os/file.h"
#include "os/net.h"
#include "services/actuator.h"
#include "services/control.h"
#include "services/local_listener.h"
#include "services/listing.h"

namespace zentrix::services {

namespace {

// A probe that waits out its HTTP request can go on to the TCP attempt, so one container may hold
// up the listing for about 5 + 3 = 8 seconds.
constexpr std::chrono::seconds kProbeTimeout{5};
constexpr std::chrono::seconds kTcpFallbackTimeout{3};

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// A state not named here, such as "paused" or an empty one, becomes Error, so a new engine state
// shows up as a problem instead of passing for running.
ServiceStatus status_from_state(std::string_view state) {
  if (state == "running") return ServiceStatus::Running;
  if (state == "created" || state == "restarting") return ServiceStatus::Starting;
  if (state == "exited" || state == "dead" || state == "removing") return ServiceStatus::Stopped;
  return ServiceStatus::Error;
}

// The brackets are part of the match: without them "healthy" would also be found inside
// "unhealthy". A container without a healthcheck has none of these marks and gets no health from
// the engine.
std::optional<ServiceHealth> health_from_status_text(std::string_view status) {
  if (contains(status, "(healthy)")) return ServiceHealth::Healthy;
  if (contains(status, "(unhealthy)")) return ServiceHealth::Unhealthy;
  if (contains(status, "(health: starting)")) return ServiceHealth::Starting;
  return std::nullopt;
}

// "Up 2 hours (healthy)" → "2 hours".
std::optional<std::string> uptime_from_status_text(std::string_view status) {
  // A stopped container's text, such as "Exited (0) 3 minutes ago", has no "Up " and so gives no
  // uptime. "Up 5 minutes" has no bracket to cut at and gives "5 minutes".
  const auto up = status.find("Up ");
  if (up == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(up + 3);
  if (const auto paren = rest.find(" ("); paren != std::string_view::npos) rest = rest.substr(0, paren);
  return std::string(base::trim(rest));
}

// Decides both which port is probed and how the answer is read. docker_row,
// container_probe_verdict and run_container_probe all ask it, so that they agree on the kind of a
// job.
bool is_actuator_path(std::string_view path) { return contains(path, "actuator/health"); }

// The services of the configured compose file, or none when the file cannot be read.
std::optional<std::vector<ComposeService>> configured_compose_services(const config::ZentrixConfig& config) {
  // None is not the same as an empty list to list_docker_services: none turns its compose filter
  // off, while an empty list hides each running container that carries a compose service label.
  if (config.docker_compose_path.empty()) return std::nullopt;
  auto text = os::read_file(config.docker_compose_path);
  if (!text) return std::nullopt;
  return compose_services(*text);
}

// The hospital's module flags from its cloud record, read at most every 20 seconds (the
// read is too slow for every refresh of the page); none without a hospital code, when the
// read fails, or when the record has no flag set (a record without its modules says nothing
// of what should run).
std::optional<firestore::ServiceModules> cloud_modules(const config::ZentrixConfig& config) {
  // The cache is shared by all callers in the process, and `mu` guards the three values below,
  // which are read and written together.
  static constexpr std::chrono::seconds kLife{20};
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> filled;
  static std::string filled_for;
  static std::optional<firestore::ServiceModules> kept;
  {
    std::lock_guard lock(mu);
    // `kept` may be none: a failed read is remembered for 20 seconds as well, so an unreachable
    // cloud does not slow down each refresh. Another hospital code misses the cache at once.
    if (filled && filled_for == config.hospital_code && std::chrono::steady_clock::now() - *filled < kLife) return kept;
  }
  // The read runs without the lock, so a slow cloud does not block callers on the mutex. Two
  // callers may therefore read at the same time; the one that finishes last fills the cache.
  std::optional<firestore::ServiceModules> read;
  if (!config.hospital_code.empty()) {
    if (auto client = firestore::connect_firestore(config)) {
      if (auto modules = firestore::fetch_service_modules(*client, config.hospital_code);
          modules && *modules != firestore::ServiceModules{}) {
        read = *modules;
      }
    }
  }
  std::lock_guard lock(mu);
  filled = std::chrono::steady_clock::now();
  filled_for = config.hospital_code;
  kept = read;
  return read;
}

}  // namespace

Result<clients::DockerClient> connect_docker() { return clients::DockerClient::connect(); }

namespace {

// Strips quote marks of either kind from each end without pairing them, so both "web" in double
// quotes and 'web' in single ones give web. The result is a view into the caller's text and lives
// no longer than that.
std::string_view unquoted(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Scans the text line by line and goes by indentation; it is no full YAML reader. The first
// indented line under `services:` sets the depth of the service keys, and the first deeper line
// after a key sets the depth of that service's fields. So `  web:` followed by `
// container_name: app-web` gives the key web with the container name app-web.
std::vector<ComposeService> compose_services(std::string_view compose_text) {
  std::vector<ComposeService> services;
  bool in_services = false;
  std::optional<std::size_t> key_indent;
  std::optional<std::size_t> field_indent;  // of the current service's own fields
  std::size_t pos = 0;
  // The last line may lack its line break: `end` then becomes the text's size and `pos` one more
  // than that, which ends the loop. Empty text passes once as a blank line.
  while (pos <= compose_text.size()) {
    auto end = compose_text.find('\n', pos);
    if (end == std::string_view::npos) end = compose_text.size();
    const std::string_view line = compose_text.substr(pos, end - pos);
    pos = end + 1;

    std::size_t indent = 0;
    while (indent < line.size() && std::isspace(static_cast<unsigned char>(line[indent]))) ++indent;
    const std::string_view text = base::trim(line);
    if (text.empty() || text.front() == '#') continue;
    // Unindented text opens the block when it is `services:` and closes it otherwise, so the keys
    // under `volumes:` or `networks:` are not taken for services.
    if (indent == 0) {
      in_services = text == "services:";
      continue;
    }
    if (!in_services) continue;
    // Files indent by two blanks, four or another width, so the depth is learned from the first
    // line in the block and holds for the rest of the text.
    if (!key_indent) key_indent = indent;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    if (indent > *key_indent) {
      // The service's `container_name:`, at the depth of its first field.
      if (services.empty()) continue;
      // Only the depth of the service's direct fields counts. With fields at 4 blanks, a
      // `container_name:` at 6, for instance under `labels:`, is skipped.
      if (!field_indent) field_indent = indent;
      if (indent != *field_indent || base::trim(text.substr(0, colon)) != "container_name") continue;
      std::string_view value = base::trim(text.substr(colon + 1));
      // A comment starts at a # with a blank before it: `app-web # main` gives app-web, while
      // `app#1` stays whole.
      if (const auto comment = value.find(" #"); comment != std::string_view::npos) value = value.substr(0, comment);
      services.back().container_name = std::string(base::trim(unquoted(base::trim(value))));
      continue;
    }
    // A line between the margin and the service depth belongs to no service.
    if (indent != *key_indent) continue;
    // The next service may indent its fields differently, so their depth is learned anew.
    field_indent.reset();
    // Blanks inside the quotes ("web ":) are no part of a service's name either.
    std::string key(base::trim(unquoted(base::trim(text.substr(0, colon)))));
    // The container name starts out as the key and is replaced if a `container_name:` line
    // follows, so it is not left empty when the file sets none.
    services.push_back({key, key});
  }
  return services;
}

// The keys can be moved out because the list is a temporary of this loop that nobody else reads.
std::vector<std::string> compose_service_names(std::string_view compose_text) {
  std::vector<std::string> keys;
  for (auto& service : compose_services(compose_text)) keys.push_back(std::move(service.key));
  return keys;
}

// Builds the row from the engine's listing alone, without any network call. For a running
// container with a health path it also describes the probe as a ProbeJob, which
// run_container_probe carries out later and apply_probe merges into the row.
DockerRow docker_row(const clients::DockerContainer& container, const KnownService& known) {
  DockerRow out;
  ServiceInfo& row = out.row;
  row.name = std::string(known.name);
  row.container_name = container.name();
  row.image = container.image;

  const std::uint16_t mgmt = management_port(known);
  // Stands when no mapping covers the known port, as with a container on the host's own network.
  std::uint16_t host_port = known.port;
  std::optional<std::uint16_t> mgmt_host_port;
  bool publishes = false;
  // The engine lists a mapping once for IPv4 and once for IPv6; the set keeps one of them. It
  // orders them as text, so "8080:80" comes before "90:90".
  std::set<std::string> ports;
  for (const auto& p : container.ports) {
    if (!p.public_port) continue;
    publishes = true;
    ports.insert(fmt::format("{}:{}", *p.public_port, p.private_port));
    // With the known port 8080 published as 9080, the probe goes to 9080. If the port is published
    // more than once, the last mapping listed wins.
    if (p.private_port == known.port) host_port = *p.public_port;
    if (p.private_port == mgmt) mgmt_host_port = *p.public_port;
  }
  // Without any published port the row shows the known one on both sides, for example "8080:8080".
  if (publishes) row.ports.assign(ports.begin(), ports.end());
  else row.ports = {fmt::format("{}:{}", known.port, known.port)};

  const bool running = container.state == "running";
  row.status = status_from_state(container.state);
  if (running) {
    row.health = health_from_status_text(container.status);
    row.uptime = uptime_from_status_text(container.status);
  }

  if (running && known.health_path) {
    ProbeJob job;
    job.container_name = row.container_name;
    job.health_path = std::string(*known.health_path);
    job.service_host_port = host_port;
    // An actuator probe has three cases. A published management port is probed at its host port.
    // If nothing is published, the management port itself is tried on this machine. If other ports
    // are published but not this one, `probe_port` stays empty and run_container_probe can only
    // check that the service port accepts a connection.
    if (is_actuator_path(job.health_path)) {
      if (mgmt_host_port) job.probe_port = mgmt_host_port;
      else if (!publishes) job.probe_port = mgmt;
    } else {
      job.probe_port = host_port;
    }
    out.probe = std::move(job);
  }
  return out;
}

// Judges an answer that did arrive and makes no call itself. `reported` is set here only when an
// actuator gave a clear up or down, and apply_probe lets nothing less than that overrule the
// engine.
ProbeResult container_probe_verdict(const ProbeJob& job, long http_status, std::string_view body,
                                    std::uint64_t elapsed_ms) {
  ProbeResult result;
  result.container_name = job.container_name;
  result.elapsed_ms = elapsed_ms;
  const std::uint16_t port = job.probe_port.value_or(0);
  if (!is_actuator_path(job.health_path)) {
    // On a path that is no actuator, any answer except 503 counts as healthy, even a 404: it shows
    // that the server is up and responding.
    result.health = http_status == 503 ? ServiceHealth::Unhealthy : ServiceHealth::Healthy;
    return result;
  }
  const ActuatorAnswer answer = actuator_answer(http_status, body);
  switch (answer.verdict) {
    case ActuatorVerdict::Up:
      result.health = ServiceHealth::Healthy;
      result.reported = true;
      break;
    case ActuatorVerdict::Down:
      result.health = ServiceHealth::Unhealthy;
      result.reported = true;
      result.detail = answer.reported
                          ? fmt::format("Actuator on :{} reports {}. Check the service log.", port, *answer.reported)
                          : fmt::format("Actuator on :{} answered {}.", port, http_status);
      break;
    // An answer that proves neither up nor down sets no health here; the detail tells the reader
    // why.
    case ActuatorVerdict::Undetermined:
      result.detail = fmt::format("Actuator on :{} answers {}: health unknown.", port, http_status);
      break;
  }
  return result;
}

// Merges one probe into its row. The response time is stored in every case, also when the engine's
// own verdict stands.
void apply_probe(ServiceInfo& row, const ProbeResult& probe) {
  row.health_response_ms = probe.elapsed_ms;
  // The probe's word replaces the row's health unless the engine says unhealthy. Then only an
  // actuator that itself reports up overturns it; a plain page that answers 200 has `reported`
  // unset and does not.
  if (row.health != ServiceHealth::Unhealthy || (probe.reported && probe.health == ServiceHealth::Healthy)) {
    row.health = probe.health;
    row.detail = probe.detail;
    return;
  }
  // Both agree that it is unhealthy, so the health stays and the probe's more exact reason is
  // shown.
  if (probe.health == ServiceHealth::Unhealthy) {
    row.detail = probe.detail;
    return;
  }
  // The engine's healthcheck fails: the container is unhealthy whatever the probe saw.
  row.detail = probe.detail ? fmt::format("The container engine's healthcheck reports it unhealthy. {}", *probe.detail)
                            : std::string("The container engine's healthcheck reports it unhealthy.");
}

// Runs on a thread of its own and works from the job alone. It asks over HTTP first; an actuator
// that gives no answer gets a second chance as a bare TCP connection to the service port. None
// means that nothing was learned, and the caller then leaves the row as the engine described it.
std::optional<ProbeResult> run_container_probe(const ProbeJob& job) {
  const bool actuator = is_actuator_path(job.health_path);
  // Another user's program on a port while the container is down answers for nobody: as
  // for the native services, its answer counts as no answer.
  const auto foreign = [](std::uint16_t port) {
    return foreign_service_listener("127.0.0.1", port, "the container").has_value();
  };
  if (job.probe_port && !foreign(*job.probe_port)) {
    net::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", *job.probe_port, job.health_path);
    req.connect_timeout = kProbeTimeout;
    req.total_timeout = kProbeTimeout;
    const auto start = std::chrono::steady_clock::now();
    auto response = net::http_request(req);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Any HTTP answer settles the matter here, whatever its status; the TCP attempt is for
    // requests that got none.
    if (response) return container_probe_verdict(job, response->status, response->body, static_cast<std::uint64_t>(elapsed));
    if (!actuator) return std::nullopt;
  }
  if (!actuator) return std::nullopt;

  // The service port can differ from the one probed above, so its listener is checked separately.
  if (foreign(job.service_host_port)) return std::nullopt;
  auto connected = os::tcp_connect_time("127.0.0.1", job.service_host_port, kTcpFallbackTimeout);
  if (!connected) return std::nullopt;
  // An accepted connection shows that something listens, not that the application is well, so the
  // result carries a time and a detail but no health.
  ProbeResult result;
  result.container_name = job.container_name;
  result.elapsed_ms = static_cast<std::uint64_t>(connected->count());
  // `probe_port` can also be set when another user's program held that port and no request was
  // sent; the first text covers that case too.
  result.detail = job.probe_port
                      ? fmt::format("Running on :{}, but its actuator on :{} doesn't answer: health unknown.",
                                    job.service_host_port, *job.probe_port)
                      : fmt::format("Running on :{}; its actuator port isn't published: health unknown.",
                                    job.service_host_port);
  return result;
}

// Reads the restart facts from the engine's inspect record. Without a `State` object there is no
// result at all. The id, the count and the state's flags are each checked for their type, and one
// that is missing or of another type keeps its default.
std::optional<EngineRestarts> engine_restarts_from_record(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto state = record.find("State");
  if (state == record.end() || !state->is_object()) return std::nullopt;
  EngineRestarts out;
  if (const auto id = record.find("Id"); id != record.end() && id->is_string()) out.container_id = id->get<std::string>();
  if (const auto n = record.find("RestartCount"); n != record.end() && n->is_number_unsigned()) {
    // The count is capped before it is narrowed to 32 bits, as a larger one would wrap round to a
    // small number.
    out.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), UINT32_MAX));
  }
  if (const auto r = state->find("Restarting"); r != state->end() && r->is_boolean()) out.restarting = r->get<bool>();
  if (const auto c = state->find("ExitCode"); c != state->end() && c->is_number_integer()) out.exit_code = c->get<int>();
  if (const auto o = state->find("OOMKilled"); o != state->end() && o->is_boolean()) out.oom_killed = o->get<bool>();
  // A container waiting for its next restart counts as running here: the engine is still trying,
  // so it cannot have given up.
  const bool running = state->value("Running", false) || out.restarting;
  if (const auto host = record.find("HostConfig"); !running && host != record.end() && host->is_object()) {
    if (const auto policy = host->find("RestartPolicy"); policy != host->end() && policy->is_object()) {
      const auto most = policy->value("MaximumRetryCount", std::int64_t{0});
      // Only an "on-failure" policy with a limit can run out. With a limit of 5 and 5 restarts a
      // container that is down was given up on; a limit of 0 means no limit, so it never is.
      out.gave_up = policy->value("Name", std::string()) == "on-failure" && most > 0 && out.count >= most;
    }
  }
  if (const auto t = state->find("StartedAt"); t != state->end() && t->is_string()) {
    // The engine's "never started" is the zero time of year 1.
    if (const auto at = base::parse_rfc3339(t->get<std::string>()); at && at->time_since_epoch().count() > 0) {
      out.started_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at);
    }
  }
  return out;
}

// Expects a record of a container in the state "created", which the caller checks. A creation time
// that is missing or unreadable leaves the row as it was.
void mark_never_started(ServiceInfo& row, const nlohmann::json& record, std::chrono::system_clock::time_point now) {
  const auto made = record.find("Created");
  if (made == record.end() || !made->is_string()) return;
  const auto at = base::parse_rfc3339(made->get<std::string>());
  if (!at) return;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(
      now - std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at));
  // Compose starts what it creates at once: one still not started a while later (its
  // creator was cut off) is not starting, and nothing will start it but a start.
  if (age < kNeverStartedAfter) return;
  // Replaces the Starting that status_from_state gives to "created".
  row.status = ServiceStatus::Stopped;
  row.detail = fmt::format("Created {} s ago and never started.", age.count());
}

// Gives a piece of a sentence for mark_restarting to build in, for example "it exited with code
// 137 (killed for lack of memory)".
std::string exit_text(const EngineRestarts& restarts) {
  return fmt::format("it exited with code {}{}", restarts.exit_code,
                     restarts.oom_killed ? " (killed for lack of memory)" : "");
}

// Overwrites status, health and detail when keeps_restarting says the container is in a restart
// loop, and otherwise adds at most a reason for a memory kill. With 4 restarts, exit code 1 and
// another start due, the detail reads "Keeps restarting: the container engine restarted it 4
// times; it exited with code 1 and is about to be started again."
void mark_restarting(ServiceInfo& row, const EngineRestarts& restarts, std::chrono::system_clock::time_point now) {
  if (!keeps_restarting(restarts, now)) {
    // Down after a kill for lack of memory: said so, as the exit code alone does not.
    if (restarts.oom_killed && row.status == ServiceStatus::Stopped) {
      row.detail = fmt::format("Killed for lack of memory (exit code {}).", restarts.exit_code);
    }
    return;
  }
  // One the engine gave up on is down: it is stopped, and started again as one.
  row.status = restarts.gave_up ? ServiceStatus::Stopped : ServiceStatus::Error;
  // A stopped container has no health, so an earlier verdict is cleared and not left beside the
  // Stopped status.
  row.health = restarts.gave_up ? std::nullopt : std::optional(ServiceHealth::Unhealthy);
  std::string text = fmt::format("Keeps restarting: the container engine restarted it {} time{}", restarts.count,
                                 restarts.count == 1 ? "" : "s");
  if (restarts.restarting) {
    text += fmt::format("; {} and is about to be started again.", exit_text(restarts));
  } else if (restarts.gave_up) {
    text += fmt::format(" and gave up, as its restart policy says; {}.", exit_text(restarts));
  } else if (restarts.started_at) {
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - *restarts.started_at).count();
    // The engine's clock may run ahead of this one; the limit keeps the text from giving a
    // negative age.
    text += fmt::format(", the last time {} s ago.", std::max<std::int64_t>(ago, 0));
  } else {
    text += ".";
  }
  row.detail = std::move(text);
}

// Passes an empty listing, so each expected service gets a row. This needs no container engine;
// without a readable compose file there is nothing to expect and the list is empty.
std::vector<ServiceInfo> expected_docker_rows(const config::ZentrixConfig& config) {
  const auto compose = configured_compose_services(config);
  if (!compose) return {};
  return expected_without_container(config, *compose, {});
}

// Walks the compose services and adds a row for each one that the catalogue knows, the hospital
// has switched on and `listed` does not already show.
std::vector<ServiceInfo> expected_without_container(const config::ZentrixConfig& config,
                                                    const std::vector<ComposeService>& compose,
                                                    const std::vector<ServiceInfo>& listed) {
  // None means the flags are unknown, and then no service is left out because of them.
  const auto modules = cloud_modules(config);
  std::vector<ServiceInfo> rows;
  for (const auto& service : compose) {
    const catalog::Service* row = catalog::find_by_compose_key(service.key);
    if (row == nullptr) continue;
    // A service the hospital no longer has is not one that should run.
    if (modules && !row->cloud_module.empty() && !firestore::module_enabled(*modules, row->cloud_module)) continue;
    const auto has_row = [&](const ServiceInfo& r) { return r.name == row->label; };
    // Looking through `rows` too gives one row when two compose keys lead to the same catalogue
    // label. The match is by name text, so the known services and the catalogue must spell a label
    // alike, or the service would show twice.
    if (std::ranges::any_of(listed, has_row) || std::ranges::any_of(rows, has_row)) continue;
    rows.push_back(missing_container_row(*row, service.container_name));
  }
  return rows;
}

// `no_container` and the kNotCreated prefix tell this row apart from that of a container that
// exists but is stopped.
ServiceInfo missing_container_row(const catalog::Service& service, std::string_view container_name) {
  ServiceInfo row;
  row.name = std::string(service.label);
  row.container_name = std::string(container_name);
  row.status = ServiceStatus::Stopped;
  row.ports = {fmt::format("{}:{}", service.http_port, service.http_port)};
  row.detail = fmt::format("{}: the compose file has the service {}, but the container engine has no container {}.",
                           kNotCreated, service.compose_key, container_name);
  row.no_container = true;
  return row;
}

// Works in a fixed order: rows from the engine, probe results, restart loops, services without a
// container, sorting, and last the database row. Only a failed connection or listing fails the
// call; a failed inspection or probe leaves its row with what is known so far.
Result<std::vector<ServiceInfo>> list_docker_services(const config::ZentrixConfig& config) {
  auto docker = connect_docker();
  if (!docker) return fail(docker.error());
  auto containers = docker->list_containers(true);
  if (!containers) return fail(containers.error());

  const auto compose = configured_compose_services(config);
  std::optional<std::set<std::string>> filter;
  if (compose) {
    filter.emplace();
    for (const auto& service : *compose) filter->insert(service.key);
  }
  std::vector<ServiceInfo> rows;
  std::vector<ProbeJob> jobs;
  for (const auto& container : *containers) {
    const std::string name = container.name();
    const KnownService* known = match_known_service(container.image, name);
    if (known == nullptr) continue;
    // Containers that are not running pass the filter, and so does a running one without the
    // compose label.
    if (container.state == "running" && filter) {
      // A running container of another compose project's service is not ours to show.
      if (auto service = container.label("com.docker.compose.service"); service && !filter->contains(*service)) continue;
    }
    DockerRow built = docker_row(container, *known);
    // The listing carries no restart count or exit code, so each container is inspected as well.
    // Without a record `engine` stays unset and the restart step further down skips the row.
    if (auto record = docker->inspect_container(container.id)) {
      built.row.engine = engine_restarts_from_record(*record);
      if (container.state == "created") {
        // Made again by an image update and left stopped by hand: nothing starts it.
        if (is_manually_stopped(name)) {
          built.row.status = ServiceStatus::Stopped;
        } else {
          mark_never_started(built.row, *record, std::chrono::system_clock::now());
        }
      }
    }
    // The job holds its own copy of the container name, so it stays usable after the row is moved
    // away.
    rows.push_back(std::move(built.row));
    if (built.probe) jobs.push_back(std::move(*built.probe));
  }

  // All probes at once: one listing takes about as long as its slowest probe.
  std::vector<std::future<std::optional<ProbeResult>>> pending;
  pending.reserve(jobs.size());
  // The async policy is needed: with the default one a probe may wait until its `get` and then run
  // after the others. Each thread gets its own copy of the job.
  for (const auto& job : jobs) pending.push_back(std::async(std::launch::async, run_container_probe, job));
  for (auto& f : pending) {
    auto result = f.get();
    if (!result) continue;
    // Rows are changed on this thread alone, after `get` has handed over a result, so they need no
    // lock. The container name links a result to its row.
    for (auto& row : rows) {
      if (row.container_name == result->container_name) apply_probe(row, *result);
    }
  }

  // After the probes: a container that answers between its restarts still keeps restarting.
  const auto now = std::chrono::system_clock::now();
  for (auto& row : rows) {
    if (row.engine) mark_restarting(row, *row.engine, now);
  }
  // Every service that should run has its row, also one whose container is gone.
  if (compose) {
    // The new rows are complete before the loop starts, so `rows` can grow here although the call
    // has just read it.
    for (auto& row : expected_without_container(config, *compose, rows)) rows.push_back(std::move(row));
  }
  // Stable, so that rows of the same name keep the engine's order and do not change places between
  // refreshes.
  std::stable_sort(rows.begin(), rows.end(), [](const ServiceInfo& a, const ServiceInfo& b) { return a.name < b.name; });
  // A MySQL container stands for the database; without one the host's server does.
  if (std::none_of(rows.begin(), rows.end(), [](const ServiceInfo& r) { return r.name == kMySqlContainerRow; })) {
    // Put in after the sort, so it comes first whatever its name.
    rows.insert(rows.begin(), database_service_row(config));
  }
  return rows;
}

}  // namespace zentrix::services
