#include "updates/native_update.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "config/change_outcome.h"
#include "config/store.h"
#include "file_lock/file_lock.h"
#include "os/file.h"
#include "releases/download_check.h"
#include "releases/manifests.h"
#include "services/jar_manifest.h"
#include "services/native_process.h"
#include "services/control.h"
#include "services/native_table.h"
#include "services/update_trial.h"
#include "updates/jar_lock.h"
#include "updates/logger.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFreeOldJarSeconds = 20;

Result<config::ZentrixConfig> native_config(std::string_view operation) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  if (config->deployment_mode != config::DeploymentMode::Native) {
    return fail(AppError::validation(fmt::format("{} is only available in native deployment mode", operation)));
  }
  return config;
}

bool is_running(const config::ZentrixConfig& config, std::string_view service) {
  return services::running_service_pid(config, service).has_value();
}

bool port_busy(std::string_view service) {
  const auto port = services::native_service_port(service);
  return port && !services::wait_port_free(*port, 0);
}

Result<os::InterProcessLock> action_turn(std::string_view service) {
  auto turn = services::service_action_turn(service);
  if (!turn) return fail(AppError::internal_sentence(std::move(turn.error())));
  return std::move(*turn);
}

// A rollback (see rollback_with); `active` gets the name of the build it makes active.
Status rollback_now(const config::ZentrixConfig& config, std::string_view service,
                    const std::function<bool(services::JarManifest&)>& choose, const std::string& not_found,
                    std::string& active) {
  const fs::path jars = config::resolve_jars_dir(config);
  auto lock = lock_jar_service(jars, service);
  if (!lock) return fail(lock.error());
  auto edited = services::edit_jar_manifest(jars, service, [&](services::JarManifest& manifest) -> Result<bool> {
    if (!choose(manifest)) return fail(AppError::not_found_sentence(not_found));
    if (auto usable = services::check_rollback_target(jars, service, *manifest.active); !usable) return fail(usable.error());
    // A build still waiting would be promoted by the restart below (or by the next start)
    // and undo the rollback; its file stays until the history clean-up.
    manifest.pending.reset();
    return true;
  });
  if (!edited) return fail(edited.error());
  // A build on trial that was rolled away from by hand is no longer on trial: its trial
  // ends here, and a death of the build now active is that build's own.
  if (const auto trial = services::open_trial(service);
      trial && trial->mode == services::TrialMode::Native && edited->active && trial->fresh != edited->active->file) {
    if (auto ended = services::end_trial(service, trial->fresh, services::TrialState::Abandoned,
                                         fmt::format("rolled back by hand to {}", edited->active->file));
        !ended) {
      return fail(ended.error());
    }
  }
  if (edited->active) active = services::native_build_name(config, service, edited->active->file);

  auto turn = action_turn(service);
  if (!turn) return fail(turn.error());
  if (is_running(config, service)) {
    if (auto stopped = services::stop_native_service(config, service); !stopped) return fail(stopped.error());
    if (auto started = services::start_native_service(config, service); !started) {
      return fail(AppError::internal_sentence(fmt::format("{} was rolled back to {}, which did not come up: {}", service,
                                                 edited->active ? edited->active->file : std::string("no build"),
                                                 started.error().message)));
    }
  }
  return {};
}

// Both rollbacks: `choose` moves the manifest to the earlier entry, or says there is none.
// Kept as the last update (`target` names where it goes), from the name's check on.
Status rollback_with(std::string_view operation, std::string_view service, std::string_view target,
                     const std::function<bool(services::JarManifest&)>& choose, const std::string& not_found) {
  auto config = native_config(operation);
  if (!config) return fail(config.error());
  // The name becomes the manifest's file name: only the table's services have one.
  const auto names = services::jar_service_names();
  if (std::find(names.begin(), names.end(), service) == names.end()) return fail(AppError::not_found_sentence(not_found));
  config::ChangeRecord change("update");
  change.begin(fmt::format("{} back to {}", service, target));
  std::string active = "no build";
  auto done = rollback_now(*config, service, choose, not_found, active);
  change.settle(done ? nullptr : &done.error(), fmt::format("{} rolled back to {}", service, active));
  return done;
}

void emit_phase(const ProgressEventSink& progress, std::string_view service, std::string_view phase,
                std::string_view message, std::uint64_t downloaded, std::uint64_t total, double percent) {
  if (progress) {
    progress(JarUpdateProgress{std::string(service), std::string(phase), std::string(message), downloaded, total,
                               percent, 1, 1});
  }
}

}  // namespace

std::string staged_text(std::string_view service, std::string_view short_sha) {
  return fmt::format("{} is not running: build {} is staged and will be tried at its next start", service, short_sha);
}

std::string staged_text(const config::ZentrixConfig& config, std::string_view service, std::string_view short_sha) {
  if (!services::is_manually_stopped(service) || is_running(config, service)) return staged_text(service, short_sha);
  return fmt::format("{} updated to build {}; not started (stopped by hand): the build is tried at its next start",
                     service, short_sha);
}

void report_update_phase(const ProgressEventSink& progress, std::string_view service, std::string_view phase,
                         std::uint64_t downloaded, std::uint64_t total) {
  if (phase == "downloading") {
    // The download fills 8 to 90 of the bar; the restart takes the rest.
    const double percent =
        total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 82.0 + 8.0 : 0.0;
    emit_phase(progress, service, phase, "Downloading update…", downloaded, total, percent);
  } else if (phase == "stopping") {
    emit_phase(progress, service, phase, "Stopping service…", 0, 0, 5.0);
  } else if (phase == "starting") {
    emit_phase(progress, service, phase, "Starting service…", 0, 0, 94.0);
  }
}

bool update_restarts_service(const config::ZentrixConfig& config, std::string_view service) {
  if (is_running(config, service)) return true;
  // Stopped by hand: whatever holds its port now is not this service, which stays stopped.
  return !services::is_manually_stopped(service) && port_busy(service);
}

void free_old_jar(const config::ZentrixConfig& config, std::string_view service, std::string_view operation) {
  const auto old_jar = services::active_jar_path(config, service);
  std::error_code ec;
  if (!old_jar || !fs::exists(*old_jar, ec)) return;
  if (auto freed = file_lock::free_file(*old_jar, kFreeOldJarSeconds); !freed) {
    native_logger()->warn("{} {}: could not fully clear old JAR holders ({}); leaving as orphan for GC", operation,
                          service, freed.error());
  }
}

namespace {

Result<JarPullResult> update_native_service_now(const config::ZentrixConfig& config, std::string_view service,
                                                const ProgressEventSink& progress) {
  auto lock = lock_jar_service(config::resolve_jars_dir(config), service);
  if (!lock) return fail(lock.error());
  auto pulled = pull_locked_build(config, service, [&](std::uint64_t downloaded, std::uint64_t total) {
    report_update_phase(progress, service, "downloading", downloaded, total);
  });
  if (!pulled) return fail(pulled.error());

  // The look and the stop and start in the turn every start and stop takes: a stop by hand
  // just before is seen by its mark, one just after waits for this start.
  auto turn = action_turn(service);
  if (!turn) return fail(turn.error());
  if (update_restarts_service(config, service)) {
    report_update_phase(progress, service, "stopping", 0, 0);
    if (auto stopped = services::stop_native_service(config, service); !stopped) {
      native_logger()->info("update {}: stop reported {}", service, stopped.error().to_string());
    }
    // The manifest still names the build that ran: the pull only staged the new one.
    free_old_jar(config, service, "update");
    report_update_phase(progress, service, "starting", 0, 0);
    if (auto started = services::start_pending_build(config, service); !started) return fail(started.error());
  } else {
    pulled->staged = true;
    pulled->message = staged_text(config, service, pulled->short_sha);
    services::prune_old_jars(config, service);
    native_logger()->info("{}", pulled->message);
    return pulled;
  }
  services::prune_old_jars(config, service);
  pulled->message = fmt::format("{} updated to build {} and started", service, pulled->short_sha);
  native_logger()->info("{}", pulled->message);
  return pulled;
}

}  // namespace

Result<JarPullResult> update_native_service(std::string_view service, const ProgressEventSink& progress) {
  auto config = native_config("update_native_service");
  if (!config) return fail(config.error());
  native_logger()->info("Updating {} ...", service);
  report_update_phase(progress, service, "downloading", 0, 0);

  if (auto named = check_native_service_name(service); !named) return fail(named.error());
  // Its outcome is kept as the last update, from here on: one cut off reads as interrupted.
  config::ChangeRecord change("update");
  change.begin(fmt::format("{} to its latest build", service));
  auto updated = update_native_service_now(*config, service, progress);
  change.settle(updated ? nullptr : &updated.error(), updated ? updated->message : std::string());
  return updated;
}

Status rollback_native_service(std::string_view service) {
  const std::string not_found = fmt::format("No previous JAR recorded for {}. Cannot rollback.", service);
  std::string active = "?";
  auto done = rollback_with(
      "rollback_native_service", service, "its previous build",
      [&](services::JarManifest& m) {
        if (!m.rollback_previous()) return false;
        if (m.active) active = m.active->file;
        return true;
      },
      not_found);
  if (done) native_logger()->info("Rolled back {} to previous JAR ({})", service, active);
  return done;
}

Status rollback_native_service_to(std::string_view service, std::string_view file) {
  auto done = rollback_with(
      "rollback_native_service_to", service, file, [&](services::JarManifest& m) { return m.rollback_to(file); },
      fmt::format("No history entry '{}' for {}.", file, service));
  if (done) native_logger()->info("Rolled back {} to {}", service, file);
  return done;
}

namespace {

// force_free_and_restart once it holds the JAR's lock and the turn.
std::expected<void, std::string> force_restart_in_turn(const config::ZentrixConfig& config, std::string_view service,
                                                       std::uint64_t timeout_secs) {
  const fs::path jars = config::resolve_jars_dir(config);
  // Everything below ends in a start: a service whose manifest does not read, or names no
  // JAR on disk, is not stopped, since it could not be started again.
  const auto manifest = services::read_jar_manifest(jars, service);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  std::error_code ec;
  const auto on_disk = [&](const std::optional<services::JarEntry>& e) { return e && fs::exists(jars / e->file, ec); };
  if (!on_disk(manifest->active) && !on_disk(manifest->pending)) {
    return std::unexpected(fmt::format(
        "No active JAR recorded for {}. Pull the JAR first. Nothing was stopped: it could not be started again.",
        service));
  }
  if (manifest->active) {
    const fs::path jar = jars / manifest->active->file;
    if (fs::exists(jar, ec)) {
      // The service's own JVM holds its JAR too: the free ends it with any stray holder.
      if (auto freed = file_lock::free_file(jar, timeout_secs); !freed) return std::unexpected(freed.error());
    }
  }
  if (auto stopped = services::stop_native_service(config, service); !stopped) {
    native_logger()->info("force restart {}: stop reported {}", service, stopped.error().to_string());
  }
  // The operator's restart: it ends a stop by hand, as every operator's start does.
  if (auto cleared = services::clear_manual_stop(service); !cleared) {
    native_logger()->warn("force restart {}: the stopped-by-hand mark could not be cleared: {}", service,
                          cleared.error().to_string());
  }
  if (auto started = services::start_native_service(config, service); !started) {
    return std::unexpected(started.error().to_string());
  }
  native_logger()->info("Force-freed and restarted {}", service);
  return {};
}

}  // namespace

std::expected<void, std::string> force_free_and_restart(std::string_view service, std::uint64_t timeout_secs) {
  // The name becomes the lock's and the manifest's file name; the web bundles hold no JAR.
  if (!is_module_service(service)) return std::unexpected(unknown_service_error(service).to_string());
  // Killing a JAR's holders and restarting is the native mode's repair; in docker mode the
  // JAR files are not what runs.
  auto config = native_config("force_free_and_restart");
  if (!config) return std::unexpected(config.error().to_string());
  const fs::path jars = config::resolve_jars_dir(*config);
  auto lock = lock_jar_service(jars, service);
  if (!lock) return std::unexpected(lock.error().to_string());
  auto turn = services::service_action_turn(service);
  if (!turn) return std::unexpected(std::move(turn.error()));
  services::StartRecord change(service, true);
  auto done = force_restart_in_turn(*config, service, timeout_secs);
  change.settle(done ? nullptr : &done.error());
  return done;
}

}  // namespace zentrix::updates
