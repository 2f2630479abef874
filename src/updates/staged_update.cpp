#include "updates/staged_update.h"

#include <fmt/format.h>

#include "base/text.h"
#include "config/change_outcome.h"
#include "config/store.h"
#include "services/control.h"
#include "services/native_process.h"
#include "updates/jar_lock.h"
#include "updates/logger.h"
#include "updates/native_update.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

// The names a manifest is kept for: the JAR services of the table (the web bundles have
// none), since the name becomes a file name in the jars directory.
Result<config::ZentrixConfig> config_for(std::string_view service) {
  if (!is_module_service(service)) return fail(unknown_service_error(service));
  return config::load_config();
}

}  // namespace

void report_staged_download_progress(const ProgressEventSink& progress, std::string_view service,
                                     std::uint64_t downloaded, std::uint64_t total) {
  if (!progress) return;
  const double percent = total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0;
  progress(JarUpdateProgress{std::string(service), "downloading", "Downloading update…", downloaded, total, percent,
                             1, 1});
}

Result<services::StagedUpdate> download_service_update(std::string_view service, const ProgressEventSink& progress) {
  if (!is_module_service(service)) {
    return fail(AppError::validation(fmt::format("Staged updates are only supported for JAR services (not '{}'). Valid: {}",
                                                 base::printable(service), fmt::join(module_service_names(), ", "))));
  }
  auto config = config::load_config();
  if (!config) return fail(config.error());
  const fs::path jars = config::resolve_jars_dir(*config);
  auto lock = lock_jar_service(jars, service);
  if (!lock) return fail(lock.error());
  auto pulled = pull_locked_build(*config, service, [&](std::uint64_t downloaded, std::uint64_t total) {
    report_staged_download_progress(progress, service, downloaded, total);
  });
  if (!pulled) return fail(pulled.error());

  const auto manifest = services::load_jar_manifest(jars, service);
  if (!manifest.pending) {
    return fail(AppError::internal(fmt::format("pull_jar completed but manifest has no pending entry for {}", service)));
  }
  return services::StagedUpdate{std::string(service), pulled->short_sha, manifest.pending->built_at, pulled->size_mb,
                                pulled->local_path};
}

namespace {

// apply_service_update once it holds the service's JAR lock and found the staged build's file.
Result<JarPullResult> apply_staged_build(const config::ZentrixConfig& config, std::string_view service,
                                         const services::StagedUpdate& staged, const ApplyPhaseFn& phase) {
  const auto report = [&](std::string_view name) {
    if (phase) phase(name);
  };
  const fs::path jars = config::resolve_jars_dir(config);
  // The look and the stop and start in the turn every start and stop takes.
  auto turn = services::service_action_turn(service);
  if (!turn) return fail(AppError::internal_sentence(std::move(turn.error())));
  if (update_restarts_service(config, service)) {
    report("stopping");
    if (auto stopped = services::stop_native_service(config, service); !stopped) {
      native_logger()->info("apply {}: stop reported {}", service, stopped.error().to_string());
    }
  } else if (services::is_manually_stopped(service)) {
    // Stopped by hand: it stays stopped, and the build stays staged for its next start.
    JarPullResult left{std::string(service), true, staged.staged_path, staged.short_sha, staged.size_mb,
                       staged_text(config, service, staged.short_sha), true};
    native_logger()->info("{}", left.message);
    return left;
  }
  free_old_jar(config, service, "apply");
  // The start promotes the staged build, so it runs even when the service did not.
  report("starting");
  if (auto started = services::start_pending_build(config, service); !started) return fail(started.error());
  services::prune_old_jars(config, service);

  const auto manifest = services::load_jar_manifest(jars, service);
  JarPullResult result{std::string(service), true, "", staged.short_sha, staged.size_mb, "Applied"};
  if (manifest.active) {
    result.local_path = (jars / manifest.active->file).string();
    result.short_sha = manifest.active->short_sha;
    result.size_mb = manifest.active->size_mb;
  } else {
    result.local_path = (jars / "").string();
  }
  native_logger()->info("Applied update for {} → build {}", service, result.short_sha);
  return result;
}

}  // namespace

Result<JarPullResult> apply_service_update(std::string_view service, const ApplyPhaseFn& phase) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  if (config->deployment_mode != config::DeploymentMode::Native) {
    return fail(AppError::validation("Staged updates are only available in native deployment mode"));
  }
  const std::string nothing_staged = fmt::format("No downloaded update to apply for {}. Download it first.", service);
  // Only a module service can have staged a build; another name names no file here.
  if (!is_module_service(service)) return fail(AppError::validation(nothing_staged));
  const fs::path jars = config::resolve_jars_dir(*config);
  auto lock = lock_jar_service(jars, service);
  if (!lock) return fail(lock.error());

  const auto staged = services::find_staged_update(*config, service);
  if (!staged) return fail(AppError::validation(nothing_staged));
  // Without its file the start would drop the staged build and restart the old one:
  // an outage for nothing. Nothing is stopped then.
  std::error_code ec;
  if (!fs::exists(staged->staged_path, ec)) {
    return fail(AppError::validation(
        fmt::format("The downloaded build {} of {} is missing; download it again.", staged->short_sha, service)));
  }

  // Kept as the last update from here on: one cut off reads as interrupted.
  config::ChangeRecord change("update");
  change.begin(fmt::format("{} to build {}", service, staged->short_sha));
  auto applied = apply_staged_build(*config, service, *staged, phase);
  std::string detail;
  if (applied) {
    detail = applied->staged ? applied->message
                             : fmt::format("{} updated to build {} and started", service, applied->short_sha);
  }
  change.settle(applied ? nullptr : &applied.error(), detail);
  return applied;
}

Status discard_service_update(std::string_view service) {
  auto config = config_for(service);
  if (!config) return fail(config.error());
  const fs::path jars = config::resolve_jars_dir(*config);
  auto lock = lock_jar_service(jars, service);
  if (!lock) return fail(lock.error());
  auto edited = services::edit_jar_manifest(jars, service, [&](services::JarManifest& manifest) -> Result<bool> {
    if (!manifest.pending) return false;
    const std::string file = manifest.pending->file;
    manifest.pending.reset();
    std::error_code ec;
    // Either may be gone already (deleted by hand): the discard still clears the entry.
    fs::remove(jars / file, ec);
    fs::remove(jars / (file + ".meta.json"), ec);
    return true;
  });
  if (!edited) return fail(edited.error());
  return {};
}

std::optional<services::StagedUpdate> staged_update_of(std::string_view service) {
  if (!check_native_service_name(service)) return std::nullopt;
  auto config = config::load_config();
  if (!config) return std::nullopt;
  return services::find_staged_update(*config, service);
}

Result<services::JarManifest> service_jar_manifest(std::string_view service) {
  auto config = config_for(service);
  if (!config) return fail(config.error());
  return services::load_jar_manifest(config::resolve_jars_dir(*config), service);
}

Result<std::vector<file_lock::LockingProcess>> locking_processes(std::string_view service) {
  auto config = config_for(service);
  if (!config) return fail(config.error());
  const fs::path jars = config::resolve_jars_dir(*config);
  const auto manifest = services::load_jar_manifest(jars, service);
  std::vector<file_lock::LockingProcess> out;
  if (!manifest.active) return out;
  const auto holders = file_lock::file_holder_pids(jars / manifest.active->file);
  std::size_t cursor = 0;
  while (auto next = file_lock::next_locking_process(holders, cursor)) out.push_back(*std::move(next));
  return out;
}

}  // namespace zentrix::updates
