#pragma once

// Start and stop of the native services' processes: a module service is a JVM started
// from its active JAR under the supervisor, with its log file and PID file; the two web
// services are the managed nginx.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "services/update_trial.h"

namespace zentrix::services {

// The time a native start may take (catalog::kNativeStartTime; ZENTRIX_START_WAIT_SECS
// sets another): the start's wait for the service's health, and the listing's grace
// before a service that does not answer is an error rather than starting.
inline constexpr std::string_view kStartWaitEnv = "ZENTRIX_START_WAIT_SECS";
[[nodiscard]] std::chrono::milliseconds native_start_time();
// How long a started service must stay up after its first healthy answer before its start
// counts (catalog::kNativeStartSettle; ZENTRIX_START_SETTLE_SECS sets another).
inline constexpr std::string_view kStartSettleEnv = "ZENTRIX_START_SETTLE_SECS";
[[nodiscard]] std::chrono::milliseconds native_start_settle_time();

// Starts one native service and judges the start: it succeeds only once the service's
// process still runs and answers its health (answers_health) within the time a start may
// take, and then stays up for the start's settle time; else the error names the service,
// what was seen and the end of what its log said since. One that brings in a pending
// build goes through start_pending_build.
[[nodiscard]] Status start_native_service(const config::ZentrixConfig& config, std::string_view service);

// A start not judged yet: when it began, how long the service's log was then, and how
// long the service must stay up after its first healthy answer (none for a start already
// watched that long, such as a pending build's check).
struct NativeStart {
  std::string service;
  std::chrono::steady_clock::time_point began;
  std::uintmax_t log_from = 0;
  std::chrono::milliseconds settle = native_start_settle_time();
};
// The start without its verdict (a pending build's check aside, which is waited for), so
// that several services can be started side by side and judged after.
[[nodiscard]] Result<NativeStart> launch_native_service(const config::ZentrixConfig& config, std::string_view service);
// The verdict of a start: ok once the service runs and answers its health, at the latest
// `limit` after the start began (none: the time a start may take), and then stays up for
// start.settle (wait_until_settled's watch).
[[nodiscard]] Status judge_native_start(const config::ZentrixConfig& config, const NativeStart& start,
                                        std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The same verdict of a service found running: its start began when its process did, so
// one that has run longer than a start may take is judged by one look, and one that has
// run longer than the settle time is not watched again.
[[nodiscard]] Status judge_running_service(const config::ZentrixConfig& config, std::string_view service);

// Stops one native service. Fails only when its process survives the kill (its PID file
// then stays).
[[nodiscard]] Status stop_native_service(const config::ZentrixConfig& config, std::string_view service);

// How long a started service gets to answer its health, and how often it is asked. A new
// build must then stay up (its process alive, its health answered at every look) for
// `settle` before it goes on trial for `trial` (none: update_settle_time() and
// update_trial_time()).
struct HealthWait {
  std::chrono::milliseconds limit = native_start_time();
  std::chrono::milliseconds poll{std::chrono::milliseconds(500)};
  std::optional<std::chrono::milliseconds> settle;
  std::optional<std::chrono::milliseconds> trial;
  // The size of the service's log when its start began: a failure quotes what came after.
  std::uintmax_t log_from = 0;
};

// Waits until the service's process answers its health (answers_health). Fails as soon as
// the process is gone, and when `wait.limit` passes, saying which.
[[nodiscard]] Status wait_until_healthy(const config::ZentrixConfig& config, std::string_view service,
                                        const HealthWait& wait = {});

// Whether the service answers its health now, the one look of the update's wait and
// settle, the trial and the listing: its actuator on the management port says UP (what
// the listing shows as healthy; an answer such as 401 or 404 that says nothing is none);
// a service without a management port gives any HTTP answer on its own port (a connection
// taken and never answered is none).
[[nodiscard]] bool answers_health(std::string_view service);

// Waits until the service answers its health, then watches it for the settle time
// (wait.settle; none: the update's): it must stay up all along, its process alive and its
// health answered with no silence of more than a few seconds. The error says what was
// seen and the end of its log since wait.log_from.
[[nodiscard]] Status wait_until_settled(const config::ZentrixConfig& config, std::string_view service,
                                        const HealthWait& wait = {});

// Starts a module service; when that brings in its pending build (the start promotes it),
// the build is checked as an update checks it: a trial is opened (update_trial.h) before
// the promotion, the service must answer its health and stay up for the settle time, and
// then goes on trial. A build that does not is stopped and forgotten (its file deleted),
// the build that was active before is made active again, started and waited for, and the
// error names both builds and says what was seen. When the start itself fails after the
// promotion (its port held by another process), the promotion is undone: the new build
// waits as pending again. The web bundles, and a service's first build (no active build
// to go back to), are started and judged as any start (judge_native_start).
[[nodiscard]] Status start_pending_build(const config::ZentrixConfig& config, std::string_view service,
                                         const HealthWait& wait = {});

// The build on trial (trial.fresh) died: it is stopped and forgotten and trial.previous
// is made active, started and waited for, as for a build that does not come up; a service
// stopped by hand is left stopped on it ("...; not started (stopped by hand)"). A
// previous build that cannot be gone back to (check_rollback_target) changes nothing. Returns
// what was done (for the history and the alert); the error when the previous build could
// not be put back or did not come up.
struct TrialRevert {
  bool attempted = true;  // false: nothing was changed (the message says why)
  bool back_up = false;   // the previous build runs and answers its health
  std::string message;
  // Not attempted as there is nothing to go back to (the previous build is unknown, or its
  // file is gone or changed): the new build stays the active one.
  bool no_target = false;
};
[[nodiscard]] TrialRevert revert_native_trial(const config::ZentrixConfig& config, const UpdateTrial& trial,
                                              std::string_view why);

// "build {short_sha} ({file})" of the service's manifest entry with that file, else the file.
[[nodiscard]] std::string native_build_name(const config::ZentrixConfig& config, std::string_view service,
                                            std::string_view file);

// True when nothing accepts connections on 127.0.0.1 at `port` before `timeout_secs`
// pass; with 0 exactly one attempt is made.
[[nodiscard]] bool wait_port_free(std::uint16_t port, std::uint64_t timeout_secs);

}  // namespace zentrix::services
