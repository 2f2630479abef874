#pragma once

// Native deployment: a service is updated by pulling its latest build and restarting it
// onto that build, and rolled back by making an earlier JAR of its manifest active
// again (and restarting it when it runs). Each runs under the service's lock
// (updates/jar_lock.h).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "services/native_process.h"
#include "updates/jar_pull.h"

namespace zentrix::updates {

// The update's "jar-update-progress" events: "downloading" (0 first, then 8 to 90 as the
// JAR arrives when its size is known, else 0), "stopping" at 5 and "starting" at 94. The
// caller sends the last one ("done" or "error").
void report_update_phase(const ProgressEventSink& progress, std::string_view service, std::string_view phase,
                         std::uint64_t downloaded, std::uint64_t total);

// Pulls the latest build; a service that runs (or whose port is taken) is stopped, the
// old JAR's holders ended, and started again on the new build, which is kept only when
// it comes up and stays up (services::start_pending_build). A stopped service keeps the
// new build pending until its next start, which checks it the same way: the result is
// then `staged`, its message staged_text(). Without a sink (command line, API) no
// event is sent.
[[nodiscard]] Result<JarPullResult> update_native_service(std::string_view service,
                                                          const ProgressEventSink& progress = {});

// "{service} is not running: build {sha} is staged and will be tried at its next start"
[[nodiscard]] std::string staged_text(std::string_view service, std::string_view short_sha);
// The same, or for a service stopped by hand (and not running) "{service} updated to build
// {sha}; not started (stopped by hand): ...": an update never starts such a service.
[[nodiscard]] std::string staged_text(const config::ZentrixConfig& config, std::string_view service,
                                      std::string_view short_sha);

// Makes the most recent earlier JAR active (and drops a waiting pending build, which
// the restart would otherwise promote over the rollback); a running service is restarted
// and must answer its health (the error says what was seen).
// A target whose file is missing, or differs from the SHA-256 of its build record, is
// refused before anything changes.
[[nodiscard]] Status rollback_native_service(std::string_view service);
// The same with the history entry of that JAR file.
[[nodiscard]] Status rollback_native_service_to(std::string_view service, std::string_view file);

// Whether a swap of the service's JAR stops and starts it: it runs (its PID file names its
// live process), or its port is taken while it was not stopped by hand. A service stopped
// by hand that does not run is left stopped: the new build waits for its next start.
[[nodiscard]] bool update_restarts_service(const config::ZentrixConfig& config, std::string_view service);
// Ends the processes that still hold the active JAR after a stop (20 s at most); one
// that stays is only logged, and its JAR is left for the clean-up.
void free_old_jar(const config::ZentrixConfig& config, std::string_view service, std::string_view operation);

// How long the forced restart waits for the holders of the active JAR to go.
inline constexpr std::uint64_t kForceFreeTimeoutSecs = 30;

// Kills every other process that holds the module service's active JAR open (rescanning
// until `timeout_secs`), then stops and starts the service. Native mode only. The error
// is the text to show: the display text of an AppError, or the free's own text
// "{jar} is still locked after {n}s (held by PID(s) [..])", in which case nothing was
// stopped or started.
[[nodiscard]] std::expected<void, std::string> force_free_and_restart(std::string_view service,
                                                                      std::uint64_t timeout_secs = kForceFreeTimeoutSecs);

}  // namespace zentrix::updates
