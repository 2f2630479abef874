#pragma once

// A new build or image is on trial once its update (or the start that brought it in) saw
// it answer its health and stay up through the settle time: for the trial period after
// that, a death of it means going back to the build it replaced rather than starting it
// again. The trials are kept in "update_trials.json" in the base directory, so that they
// outlive a restart of the daemon, for native builds and Docker images alike; ended ones
// stay as the record of what happened (the last kTrialsKept of them).
//
// A trial is "checking" from before the new build is put in place until its health wait
// and settle time are over: one still "checking" when the daemon starts belongs to an
// update that was cut off, which the daemon settles before its boot start.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "error/app_error.h"

namespace zentrix::services {

enum class TrialMode { Native, Docker };
enum class TrialState {
  Checking,    // being put in place, health wait and settle time running
  OnTrial,     // came up; kept unless it dies before `until`
  Kept,        // stayed up through its trial
  RolledBack,  // did not come up, or died on trial: the previous build was put back
  Abandoned,   // ended otherwise (its start failed before anything changed, another update replaced it)
};

struct UpdateTrial {
  std::string service;
  TrialMode mode = TrialMode::Native;
  // The build (native: the JAR file name) or image reference before and after.
  std::string previous;
  std::string fresh;
  TrialState state = TrialState::Checking;
  base::SysTime started{};
  base::SysTime until{};  // the end of the trial; set when it goes on trial
  std::string message;    // the outcome, once ended
  // Set when going back to `previous` began (why it is gone back to): an open trial with
  // it was cut off during its rollback.
  std::string rollback;
  // Ended by the daemon's start (a rollback cut off and finished then): the watchdog is
  // still to raise its alert.
  bool announce = false;
  friend bool operator==(const UpdateTrial&, const UpdateTrial&) = default;
};

inline constexpr std::size_t kTrialsKept = 50;

// The settle time an update waits with the service up all along before it puts the new
// build on trial (ZENTRIX_UPDATE_SETTLE_SECS, default 30 s), and the trial period after it
// (ZENTRIX_UPDATE_TRIAL_SECS, default 600 s).
inline constexpr std::string_view kSettleEnv = "ZENTRIX_UPDATE_SETTLE_SECS";
inline constexpr std::string_view kTrialEnv = "ZENTRIX_UPDATE_TRIAL_SECS";
inline constexpr std::chrono::seconds kDefaultSettle{30};
inline constexpr std::chrono::seconds kDefaultTrial{600};
// A time in seconds (a decimal number, 0 or more) that the variable `name` sets; nothing
// when it is unset or does not read.
[[nodiscard]] std::optional<std::chrono::milliseconds> seconds_from_env(std::string_view name);
[[nodiscard]] std::chrono::milliseconds update_settle_time();
[[nodiscard]] std::chrono::milliseconds update_trial_time();

[[nodiscard]] std::string_view trial_state_name(TrialState state);
[[nodiscard]] std::string_view trial_mode_name(TrialMode mode);

// Oldest first. No file: none. A file that does not read is set aside (".corrupt-<time>")
// by the next change and counts as empty.
[[nodiscard]] std::vector<UpdateTrial> load_update_trials();
// The service's trial that has not ended (Checking or OnTrial), if any.
[[nodiscard]] std::optional<UpdateTrial> open_trial(std::string_view service);

// The service's latest trial, ended or not.
[[nodiscard]] std::optional<UpdateTrial> last_trial(std::string_view service);

// Adds a Checking trial; an open one of the same service ends as Abandoned.
[[nodiscard]] Status begin_trial(std::string_view service, TrialMode mode, std::string previous, std::string fresh);
// The service's open trial of `fresh` goes on trial until now + `period`.
[[nodiscard]] Status put_on_trial(std::string_view service, std::string_view fresh, std::chrono::milliseconds period);
// Notes on the service's open trial of `fresh` that its rollback begins (`why`).
[[nodiscard]] Status mark_trial_rollback(std::string_view service, std::string_view fresh, std::string why);
// Ended trials whose alert the watchdog is still to raise, and the note that it was raised.
[[nodiscard]] std::vector<UpdateTrial> unannounced_trials();
[[nodiscard]] Status mark_trial_announced(std::string_view service, std::string_view fresh);
// Ends the service's open trial of `fresh`; nothing when there is none.
[[nodiscard]] Status end_trial(std::string_view service, std::string_view fresh, TrialState outcome,
                               std::string message, bool announce = false);

}  // namespace zentrix::services
