#pragma once

// What the daemon does about new builds and images on trial (services/update_trial.h):
// going back to the previous one when the one on trial died, and, at its start, settling
// the updates that a crash or kill cut off before their check was over.

#include <string>
#include <string_view>

#include "config/config.h"
#include "services/native_process.h"
#include "services/update_trial.h"

namespace zentrix::updates {

// The build on trial died (`why` says how): the previous JAR is made active and started,
// and the trial ends as RolledBack with what was done (an image's trial is judged by
// check_docker_trials instead). Not attempted
// (nothing changed): another update of the service holds its lock (the trial stays open),
// or the new build is no longer the active one (the trial ends as Abandoned).
[[nodiscard]] services::TrialRevert revert_failed_trial(const config::ZentrixConfig& config,
                                                        const services::UpdateTrial& trial, std::string_view why);

// The trial's build stayed up through it: kept, unless (native) it is no longer the
// active build or its rollback was begun, which ends it as Abandoned.
void keep_passed_trial(const config::ZentrixConfig& config, const services::UpdateTrial& trial);

// The subject of the update the daemon finishes at its start after a crash cut it off
// (`to`: the build or image it was going to), kept as the last update
// (config/change_outcome.h): how it ends takes the kept outcome from interrupted.
[[nodiscard]] std::string finishing_subject(std::string_view service, std::string_view to);

// Run by the daemon at its start, before its boot start: every trial still "checking"
// belongs to an update cut off during its check. Native: the service is stopped, the
// previous build made active again with the new one pending, and the start tries the new
// one as an update does (health wait, settle time, trial; on failure the previous build
// is started again), its kept outcome that end. An open trial whose rollback was begun had it cut off: the rollback
// is finished and the trial ends marked for the watchdog to announce. Each outcome is in
// the trials' record and the log.
void settle_unfinished_updates();

}  // namespace zentrix::updates
