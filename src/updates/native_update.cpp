#include "updates/native_update.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "config/store.h"
#include "file_lock/file_lock.h"
#include "services/jar_manifest.h"
#include "services/native_process.h"
#include "services/native_table.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFreeOldJarSeconds = 20;

const std::shared_ptr<spdlog::logger>& native_logger() {
  static const auto l = log::get("updates::native");
  return l;
}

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

// Both rollbacks: `choose` moves the manifest to the earlier entry, or says there is none.
Status rollback_with(std::string_view operation, std::string_view service,
                     const std::function<bool(services::JarManifest&)>& choose, const std::string& not_found) {
  auto config = native_config(operation);
  if (!config) return fail(config.error());
  // The name becomes the manifest's file name: only the table's services have one.
  const auto names = services::jar_service_names();
  if (std::find(names.begin(), names.end(), service) == names.end()) return fail(AppError::not_found_sentence(not_found));

  const fs::path jars = config::resolve_jars_dir(*config);
  auto manifest = services::load_jar_manifest(jars, service);
  if (!choose(manifest)) return fail(AppError::not_found_sentence(not_found));
  // A build still waiting would be promoted by the restart below (or by the next start)
  // and undo the rollback; its file stays until the history clean-up.
  manifest.pending.reset();
  if (auto saved = services::save_jar_manifest(jars, manifest); !saved) return fail(saved.error());

  if (is_running(*config, service)) {
    if (auto stopped = services::stop_native_service(*config, service); !stopped) return fail(stopped.error());
    if (auto started = services::start_native_service(*config, service); !started) return fail(started.error());
  }
  return {};
}

}  // namespace

Result<JarPullResult> update_native_service(std::string_view service) {
  auto config = native_config("update_native_service");
  if (!config) return fail(config.error());
  native_logger()->info("Updating {} ...", service);

  auto pulled = pull_latest_build(service, {});
  if (!pulled) return fail(pulled.error());

  if (is_running(*config, service) || port_busy(service)) {
    if (auto stopped = services::stop_native_service(*config, service); !stopped) {
      native_logger()->info("update {}: stop reported {}", service, stopped.error().to_string());
    }
    // The manifest still names the build that ran: the pull only staged the new one.
    if (const auto old_jar = services::active_jar_path(*config, service)) {
      std::error_code ec;
      if (fs::exists(*old_jar, ec)) {
        if (auto freed = file_lock::free_file(*old_jar, kFreeOldJarSeconds); !freed) {
          native_logger()->warn("update {}: could not fully clear old JAR holders ({}); leaving as orphan for GC", service,
                         freed.error());
        }
      }
    }
    if (auto started = services::start_native_service(*config, service); !started) return fail(started.error());
  }
  services::prune_old_jars(*config, service);
  native_logger()->info("Updated {} to build {}", service, pulled->short_sha);
  return pulled;
}

Status rollback_native_service(std::string_view service) {
  const std::string not_found = fmt::format("No previous JAR recorded for {}. Cannot rollback.", service);
  std::string active = "?";
  auto done = rollback_with(
      "rollback_native_service", service,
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
      "rollback_native_service_to", service, [&](services::JarManifest& m) { return m.rollback_to(file); },
      fmt::format("No history entry '{}' for {}.", file, service));
  if (done) native_logger()->info("Rolled back {} to {}", service, file);
  return done;
}

}  // namespace zentrix::updates
