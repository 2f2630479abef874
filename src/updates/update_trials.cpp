/*
 * Brings the trials of newly started native builds to an end: a build that stayed up is kept, a
 * failed one is rolled back, and a trial that a stop of the daemon cut off is picked up again.
 * `settle_unfinished_updates` walks the stored trials and sends an open one either to finish a
 * rollback already begun or to put the build back in wait and start it once more. Work on a
 * service's JARs happens under its JAR lock, and the two recovery paths then also take the
 * service's action turn, in that order. Outcomes are stored through `end_trial`; a failure to
 * store one is logged and does not undo the work.
 */
#include "updates/update_trials.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/change_outcome.h"
#include "config/store.h"
#include "services/control.h"
#include "services/jar_manifest.h"
#include "updates/jar_lock.h"
#include "updates/logger.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

void warn_trial_unrecorded(std::string_view service, const Status& written) {
  if (!written) native_logger()->warn("{}: the trial's outcome could not be recorded: {}", service, written.error().to_string());
}

// The manifest as it was before the cut-off start promoted `trial.fresh`: the previous
// build active, the new one pending, so that the next start brings it in and checks it.
Result<bool> pend_cut_off_build_again(const fs::path& jars, const services::UpdateTrial& trial) {
  // Kept apart from the callback's result, which tells whether the manifest was changed: a build
  // that is already pending needs no change but still counts as found. The function gives false
  // only when the build is neither pending nor active.
  bool found = false;
  std::optional<services::JarEntry> replaced;
  auto edited = services::edit_jar_manifest(jars, trial.service, [&](services::JarManifest& m) -> Result<bool> {
    // The promotion had not happened yet, or an earlier attempt already put the build back, so
    // there is nothing to edit.
    if (m.pending && m.pending->file == trial.fresh) {
      found = true;
      return false;
    }
    if (!m.active || m.active->file != trial.fresh) return false;
    found = true;
    // A copy, not a reference: `active` is cleared on the next line and the entry is still needed
    // for `set_pending`.
    const services::JarEntry fresh = *m.active;
    m.active.reset();
    // With B active, history A and Z, and A as the previous build, the result is A active, history
    // Z and B pending. If the previous build is not in the history, no build is active and B is
    // still made pending.
    if (auto it = std::ranges::find(m.history, trial.previous, &services::JarEntry::file); it != m.history.end()) {
      m.active = *it;
      m.history.erase(it);
    }
    // Another build may have been staged meanwhile; its entry gives way to the cut-off one and is
    // kept for deleting its files below.
    replaced = m.set_pending(fresh);
    return true;
  });
  if (!edited) return fail(edited.error());
  // Done only after the edit succeeded, so a failed edit does not leave the manifest naming files
  // that are gone.
  services::discard_build_files(jars, replaced);
  return found;
}

// Works in a fixed order: lock, turn, stop, manifest, end of the old trial, start. Each way out
// settles `change`, which is begun before the lock so that a failure to get the lock is reported
// too.
void settle_native(const config::ZentrixConfig& config, const services::UpdateTrial& trial) {
  const std::string& service = trial.service;
  const fs::path jars = config::resolve_jars_dir(config);
  native_logger()->warn("{}: the update to {} was cut off during its check; trying it again", service, trial.fresh);
  config::ChangeRecord change("update");
  change.begin(finishing_subject(service, services::native_build_name(config, service, trial.fresh)));
  // The log and the kept outcome say the same.
  const auto not_settled = [&](const std::string& why) {
    native_logger()->error("{}: the cut-off update could not be settled: {}", service, why);
    change.settle_with(false, why);
  };
  auto lock = lock_jar_service(jars, service);
  // Leaving here or at the turn does not end the trial, so it stays in Checking and the next call
  // of `settle_unfinished_updates` takes it up again.
  if (!lock) return not_settled(std::string(user_message(lock.error())));
  auto turn = services::service_action_turn(service);
  if (!turn) return not_settled(turn.error());
  // Stopped by hand since: the build is put back in wait and the service stays stopped.
  const bool stopped_by_hand = services::is_manually_stopped(service);
  // The service is stopped before its manifest is turned back, so that the start below brings the
  // build in anew. A failed stop is only a warning and the work goes on.
  if (auto stopped = services::stop_native_service(config, service); !stopped) {
    native_logger()->warn("{}: {}", service, stopped.error().to_string());
  }
  auto pending = pend_cut_off_build_again(jars, trial);
  // Either the edit failed or the manifest names the build as neither pending nor active. The
  // trial is closed without a new attempt, and the service is started again because it was stopped
  // above, unless it had been stopped by hand.
  if (!pending || !*pending) {
    const std::string why = fmt::format("cut off during its check; not tried again: {}",
                                        pending ? std::string("the manifest no longer names it")
                                                : pending.error().to_string());
    warn_trial_unrecorded(service, services::end_trial(service, trial.fresh, services::TrialState::Abandoned, why));
    native_logger()->warn("{}: the update to {} was {}", service, trial.fresh, why);
    change.settle_with(false, why);
    if (stopped_by_hand) return;
    if (auto started = services::start_native_service(config, service); !started) {
      native_logger()->error("{}: {}", service, started.error().to_string());
    }
    return;
  }
  // Closed before the start: `end_trial` finds a trial by service and file, and the renewed
  // attempt has the same two, so closing later could end the new trial instead.
  warn_trial_unrecorded(service, services::end_trial(service, trial.fresh, services::TrialState::Abandoned,
                                               stopped_by_hand
                                                   ? "cut off during its check; stopped by hand since, so it waits "
                                                     "for the service's next start"
                                                   : "cut off during its check; tried again at the daemon's start"));
  if (stopped_by_hand) {
    native_logger()->info("{}: stopped by hand; {} waits for its next start", service, trial.fresh);
    // Settled as a success: the build is safely back in wait, and leaving a service alone that was
    // stopped by hand is the intended end.
    change.settle_with(true, fmt::format("cut off during its check; {} was stopped by hand since: {} waits for its "
                                         "next start",
                                         service, trial.fresh));
    return;
  }
  auto started = services::start_pending_build(config, service);
  // A failed start is final for this attempt: its error becomes the outcome of the change, and the
  // old trial is already closed.
  if (!started) {
    native_logger()->error("{}: the cut-off update was tried again and rolled back: {}", service,
                           started.error().to_string());
    change.settle(&started.error(), "");
    return;
  }
  native_logger()->info("{}: the cut-off update to {} was tried again: it is up and on trial", service, trial.fresh);
  change.settle_with(true, "cut off during its check; tried again at the daemon's start: it is up and on trial");
}

// A rollback that the daemon's stop cut off (its trial noted it, then nothing more was
// written): finished now, and left for the watchdog to announce.
void finish_cut_off_rollback(const config::ZentrixConfig& config, const services::UpdateTrial& trial) {
  const std::string& service = trial.service;
  const fs::path jars = config::resolve_jars_dir(config);
  native_logger()->warn("{}: the rollback from {} was cut off; finishing it", service, trial.fresh);
  auto lock = lock_jar_service(jars, service);
  // Without the lock or the turn nothing is changed: the trial keeps its noted rollback, so the
  // next call finds it and tries again.
  if (!lock) {
    native_logger()->error("{}: the cut-off rollback could not be finished: {}", service, lock.error().to_string());
    return;
  }
  auto turn = services::service_action_turn(service);
  if (!turn) {
    native_logger()->error("{}: the cut-off rollback could not be finished: {}", service, turn.error());
    return;
  }
  const auto manifest = services::load_jar_manifest(jars, service);
  std::string message;
  // The manifest shows how far the rollback got. If the failed build is still active, the whole
  // rollback is run with the reason noted in the trial; otherwise only the leftovers and the
  // record remain to be done.
  if (manifest.active && manifest.active->file == trial.fresh) {
    // Cut off before the manifest went back: the rollback is made now.
    auto outcome = services::revert_native_trial(config, trial, trial.rollback);
    // Nothing was rolled back, so the trial ends as Abandoned, not RolledBack. `no_target` goes in
    // the place where a finished rollback passes true.
    if (!outcome.attempted) {
      warn_trial_unrecorded(service, services::end_trial(service, trial.fresh, services::TrialState::Abandoned,
                                                         outcome.message, outcome.no_target));
      native_logger()->error("{}: {}", service, outcome.message);
      return;
    }
    message = std::move(outcome.message);
  } else {
    // The manifest had gone back already: only the broken build's file may be left.
    if (!manifest.pending || manifest.pending->file != trial.fresh) {
      std::error_code ec;
      // Errors are ignored: a file that is already gone is the expected case, and one that cannot
      // be removed does not stop the outcome from being recorded.
      fs::remove(jars / trial.fresh, ec);
      fs::remove(jars / (trial.fresh + ".meta.json"), ec);
    }
    message = fmt::format("{} of {} {}; rolled back to {}", services::native_build_name(config, service, trial.fresh),
                          service, trial.rollback,
                          manifest.active ? services::native_build_name(config, service, manifest.active->file)
                                          : std::string("no build"));
  }
  message += " (the rollback was cut off by the daemon's stop and finished at its next start)";
  native_logger()->warn("{}: {}", service, message);
  // The final true leaves the rollback marked as still to be announced.
  warn_trial_unrecorded(service, services::end_trial(service, trial.fresh, services::TrialState::RolledBack,
                                                     std::move(message), true));
}

}  // namespace

std::string finishing_subject(std::string_view service, std::string_view to) {
  return fmt::format("{} to {} (finishing an update that was cut off)", service, to);
}

void keep_passed_trial(const config::ZentrixConfig& config, const services::UpdateTrial& trial) {
  // Starts from "kept" and is turned to Abandoned by the native checks below; an image's trial
  // skips them.
  std::string outcome = "stayed up through its trial";
  services::TrialState state = services::TrialState::Kept;
  if (trial.mode == services::TrialMode::Native) {
    const auto manifest = services::load_jar_manifest(config::resolve_jars_dir(config), trial.service);
    // Asked before the manifest, because a rollback that has only just begun may still show the
    // new build as active, and the manifest alone would then let it be kept.
    if (!trial.rollback.empty()) {
      state = services::TrialState::Abandoned;
      outcome = "its rollback was begun; it is not kept";
    } else if (!manifest.active || manifest.active->file != trial.fresh) {
      state = services::TrialState::Abandoned;
      outcome = fmt::format("{} is no longer the active build ({} is); it is not kept", trial.fresh,
                            manifest.active ? manifest.active->file : std::string("none"));
    }
  }
  warn_trial_unrecorded(trial.service, services::end_trial(trial.service, trial.fresh, state, outcome));
}

// The first two returns leave the trial open and report nothing attempted. Past the lock the trial
// is closed either way: RolledBack when the rollback was attempted, Abandoned with the reason when
// it was not.
services::TrialRevert revert_failed_trial(const config::ZentrixConfig& config, const services::UpdateTrial& trial,
                                          std::string_view why) {
  // An image's trial is kept in the update history and judged there (check_docker_trials).
  if (trial.mode != services::TrialMode::Native) return {false, false, "an image's trial is not kept here"};
  // Another update or rollback of the service holds it: the next look decides.
  auto lock = lock_jar_service(config::resolve_jars_dir(config), trial.service);
  if (!lock) return {false, false, lock.error().to_string()};
  services::TrialRevert outcome = services::revert_native_trial(config, trial, why);
  // Its alert is still to be raised: the watchdog notes it raised it, and a daemon stopped
  // in between raises it at its next start.
  if (!outcome.attempted) {
    warn_trial_unrecorded(trial.service,
                          services::end_trial(trial.service, trial.fresh, services::TrialState::Abandoned,
                                              outcome.message, outcome.no_target));
    return outcome;
  }
  warn_trial_unrecorded(trial.service, services::end_trial(trial.service, trial.fresh, services::TrialState::RolledBack,
                                                           outcome.message, true));
  return outcome;
}

void settle_unfinished_updates() {
  auto config = config::load_config();
  // Without a readable config neither the mode nor the JAR directory is known, so the trials stay
  // as they are for the next call.
  if (!config) return;
  for (const auto& trial : services::load_update_trials()) {
    const bool open = trial.state == services::TrialState::Checking || trial.state == services::TrialState::OnTrial;
    // Native trials are also left alone while the config says Docker mode; they stay open until
    // the mode is native again.
    if (!open || trial.mode != services::TrialMode::Native ||
        config->deployment_mode != config::DeploymentMode::Native) {
      continue;
    }
    // A noted rollback comes first, whichever open state the trial is in: a build already judged
    // as failed must not be started again. A build on trial without one matches neither branch, as
    // it passed its check and its trial simply goes on.
    if (!trial.rollback.empty()) {
      finish_cut_off_rollback(*config, trial);
    } else if (trial.state == services::TrialState::Checking) {
      settle_native(*config, trial);
    }
  }
}

}  // namespace zentrix::updates
