#include "daemon/daemon.h"

#include <fmt/format.h>

#include "base/log.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "daemon/request_memory.h"
#include "daemon/server.h"
#include "os/limits.h"
#include "os/named_mutex.h"

namespace zentrix::daemon {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("daemon");
  return l;
}

}  // namespace

std::expected<os::InterProcessLock, std::string> take_daemon_mutex() {
  std::string problems;
  for (std::string_view name : {kGlobalMutexName, kLocalMutexName}) {
    auto created = os::try_create_named_mutex(name);
    if (!created) {
      // This lock's folder is not usable here: try the next.
      problems += (problems.empty() ? "" : "; ") + user_message(created.error());
      continue;
    }
    if (!*created) {
      const auto path = os::named_mutex_path(name);
      return std::unexpected(fmt::format("its lock file {} is held", path ? path->string() : std::string(name)));
    }
    return std::move(**created);
  }
  return std::unexpected(fmt::format("no instance lock file could be created: {}", problems));
}

std::expected<void, std::string> run_daemon(Runtime& runtime, const DaemonJobs& jobs, RouteHandlers handlers) {
  // A file that exists but cannot be read leaves its key unknown: the run goes on with
  // the defaults, which have no key, and serves this machine only, whatever the route.
  auto loaded = config::load_config();
  if (!loaded) {
    logger()->error("Cannot use {}: {}. The API serves this machine only until the file reads and the daemon is "
                    "restarted.",
                    config::config_path().string(), user_message(loaded.error()));
  }
  const config::ZentrixConfig cfg = loaded ? std::move(*loaded) : config::default_config();
  const config::DaemonConfig daemon = config::effective_daemon_config(cfg);
  logger()->info("Daemon mode: port={}, auth={}", daemon.port, !daemon.api_key.empty());

  auto mutex = take_daemon_mutex();
  if (!mutex) {
    auto reason = fmt::format(
        "Another zelv-zentrix daemon is already running ({}). Exiting without starting background tasks.", mutex.error());
    logger()->error("{}", reason);
    return std::unexpected(std::move(reason));
  }

  // One descriptor per connection: the soft limit (often 1024) would be reached long
  // before the session cap with the jobs' own files and children.
  if (auto limit = os::raise_open_file_limit(); !limit) {
    logger()->warn("Could not raise the open-file limit: {}", user_message(limit.error()));
  }

  // Caught before the port is taken, so a stop asked for while the daemon is still
  // starting is not lost; it is acted on once serving begins.
  const bool signals_caught = runtime.catch_stop_signals();

  const std::string address = fmt::format("0.0.0.0:{}", daemon.port);
  auto server = HttpServer::bind(runtime, daemon.port);
  if (!server) {
    auto reason = fmt::format(
        "Daemon port {} already in use ({}). Another zelv-zentrix daemon is running — exiting without starting "
        "background tasks.",
        daemon.port, server.error());
    logger()->error("{}", reason);
    return std::unexpected(std::move(reason));  // the mutex is released on the way out
  }
  if (signals_caught) {
    runtime.on_stop_signal((*server)->stopper());
  } else {
    logger()->error("Failed to install Ctrl+C handler");
  }

  if (jobs.install_gui_logon_task) jobs.install_gui_logon_task();
  if (jobs.write_emergency_stop_script) jobs.write_emergency_stop_script(cfg);
  if (const auto notice = jobs.interrupted_restore ? jobs.interrupted_restore() : std::nullopt) {
    logger()->warn("{}", *notice);
  }

  DaemonApiState state{daemon.api_key, std::chrono::steady_clock::now(), !loaded, daemon.port};
  // Before any job starts a service: services and callers take the port and key from here,
  // whatever the settings say by then.
  if (auto recorded = config::record_daemon_in_use(daemon.port, daemon.api_key); !recorded) {
    logger()->warn("Could not record the port and key the daemon serves with: {}", user_message(recorded.error()));
  }

  for (auto& job : plan_scheduled_jobs(jobs, cfg, daemon)) runtime.spawn(std::move(job.name), std::move(job.run));
  for (auto& job : plan_boot_start(jobs, cfg)) runtime.spawn(std::move(job.name), std::move(job.run));

  logger()->info("Daemon listening on http://{}", address);
  if (!(*server)->make_listener_non_inheritable()) {
    logger()->warn("Could not clear inherit flag on the listener socket");
  }

  auto served = (*server)->serve(std::move(state), std::move(handlers), config::base_dir() / kRequestsFile);
  if (!served) logger()->error("Daemon server error: {}", served.error());
  logger()->info("Daemon shut down gracefully");
  server->reset();
  config::forget_daemon_in_use();
  // The jobs keep running until the runtime stops; the mutex is released here.
  return {};
}

}  // namespace zentrix::daemon
