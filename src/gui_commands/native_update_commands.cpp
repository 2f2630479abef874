// Updating, staging, applying and rolling back a native service's JAR, and the forced
// restart of a service whose JAR something still holds. The update, download and apply
// report each phase as "jar-update-progress" and end with one last event: success, or
// "error" with the text the call answers. A JVM started here would end with the window:
// an update, apply, rollback or forced restart that starts one is the daemon's when it runs (its result,
// with only the last event, is the call's), and is refused when it does not.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "commands/native_start.h"
#include "config/store.h"
#include "gui_commands/handlers.h"
#include "gui_commands/jar_progress.h"
#include "updates/native_update.h"
#include "updates/staged_update.h"

namespace zentrix::gui_commands {

namespace {

// Answers the error's display text after sending it as the "error" event.
std::unexpected<std::string> failed(const Call& call, std::string_view service, const std::string& text) {
  emit_final_progress(call, service, "error", text);
  return std::unexpected(text);
}

std::unexpected<std::string> failed(const Call& call, std::string_view service, const AppError& error) {
  return failed(call, service, error.to_string());
}

// What the daemon answered for an update or an apply; nullopt when it runs here (a stopped
// service, docker mode, a name the operation refuses, or an unreadable configuration,
// which the operation reports).
using ByDaemon = commands::JarResultByDaemon (*)(const config::ZentrixConfig&, std::string_view);
commands::JarResultByDaemon jar_operation_by_daemon(ByDaemon operation, std::string_view service) {
  auto config = config::load_config();
  if (!config) return std::nullopt;
  return operation(*config, service);
}

std::expected<bool, std::string> rollback_by_daemon(std::string_view service, const std::optional<std::string>& file) {
  auto config = config::load_config();
  if (!config) return false;
  return commands::rollback_by_daemon(*config, service, file);
}

}  // namespace

Outcome update_native_service(Call& call) {
  const auto service = call.text("serviceName");
  auto by_daemon = jar_operation_by_daemon(commands::update_by_daemon, service);
  if (!by_daemon) return failed(call, service, by_daemon.error());
  auto updated = *by_daemon ? Result<updates::JarPullResult>(**std::move(by_daemon))
                            : updates::update_native_service(service, jar_progress_events(call));
  if (!updated) return failed(call, service, updated.error());
  emit_final_progress(call, service, "done",
                      updated->staged ? updated->message
                                      : fmt::format("Updated to build {} ({:.1f} MB)", updated->short_sha,
                                                    updated->size_mb));
  return encode(updates::jar_pull_result_to_json(*updated));
}

Outcome download_service_update(Call& call) {
  const auto service = call.text("serviceName");
  auto staged = updates::download_service_update(service, jar_progress_events(call));
  if (!staged) return failed(call, service, staged.error());
  emit_final_progress(call, service, "staged",
                      fmt::format("Downloaded build {} ({:.1f} MB) — ready to apply", staged->short_sha, staged->size_mb));
  return encode(services::staged_update_to_json(*staged));
}

Outcome apply_service_update(Call& call) {
  const auto service = call.text("serviceName");
  const auto events = jar_progress_events(call);
  auto by_daemon = jar_operation_by_daemon(commands::apply_by_daemon, service);
  if (!by_daemon) return failed(call, service, by_daemon.error());
  auto applied = *by_daemon ? Result<updates::JarPullResult>(**std::move(by_daemon))
                            : updates::apply_service_update(service, [&](std::string_view phase) {
                                commands::report_apply_phase(events, service, phase);
                              });
  if (!applied) return failed(call, service, applied.error());
  emit_final_progress(call, service, "done", fmt::format("Applied build {}", applied->short_sha));
  return encode(updates::jar_pull_result_to_json(*applied));
}

Outcome rollback_native_service(Call& call) {
  const auto service = call.text("serviceName");
  auto by_daemon = rollback_by_daemon(service, std::nullopt);
  if (!by_daemon) return std::unexpected(by_daemon.error());
  if (*by_daemon) return encode(Json{{"ok", true}});
  if (auto done = updates::rollback_native_service(service); !done) return display_error(done.error());
  return encode(Json{{"ok", true}});
}

Outcome rollback_native_service_to(Call& call) {
  const auto service = call.text("serviceName");
  const auto file = call.text("file");
  auto by_daemon = rollback_by_daemon(service, file);
  if (!by_daemon) return std::unexpected(by_daemon.error());
  if (*by_daemon) return encode_null();
  return encode_status(updates::rollback_native_service_to(service, file));
}

Outcome force_free_and_restart(Call& call) {
  const auto service = call.text("serviceName");
  if (auto config = config::load_config()) {
    auto by_daemon = commands::force_restart_by_daemon(*config, service);
    if (!by_daemon) return std::unexpected(by_daemon.error());
    if (*by_daemon) return encode_null();
  }
  auto done = updates::force_free_and_restart(service);
  if (!done) return std::unexpected(done.error());
  return encode_null();
}

}  // namespace zentrix::gui_commands
