/*
 * Turns a command type and its parameters into one reply text and a success flag. The dispatcher
 * at the end picks a helper by type; the helper checks its parameters before it acts, calls the
 * service, backup or log code, and turns a returned error into the reply. Commands that name one
 * service share a single path, which tries the host's own services first and the managed ones
 * after. Restarting everything first reduces the service list to targets, then works through them
 * in order.
 */
#include "cloud_commands/executor.h"

#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/run.h"
#include "base/text.h"
#include "cloud_commands/inline_logs.h"
#include "infra/infra.h"
#include "logs/logs.h"
#include "services/control.h"
#include "services/listing.h"

namespace zentrix::cloud_commands {

namespace {

using ServiceOp = Status (*)(const config::ZentrixConfig&, std::string_view);

// The host's own services by the names their rows have, in any case, as the command line
// takes them: the action goes to the host's service manager (or the managed web server),
// and is said as the service did it (services::request_infra_action).
std::optional<std::string_view> infra_name(std::string_view name) {
  // The match ignores case but gives back the constant's own spelling, so the service request and
  // the reply use that form whatever the command typed.
  for (const auto known : {infra::kDatabase, infra::kFileServer}) {
    if (base::lower(name) == base::lower(known)) return known;
  }
  return std::nullopt;
}

// `op` handles a managed service and `action` is the verb for a host service; just one of them is
// used per call. `done` needs one placeholder (the name) and `failed` two (name, then error). Both
// are runtime format strings, so the compiler does not check them: a `failed` text with a third
// placeholder would throw when formatted.
CommandOutcome single_service(const config::ZentrixConfig& config, const firestore::FieldMap& params, ServiceOp op,
                              std::string_view action, std::string_view done, std::string_view failed) {
  auto name = param_service_name(params);
  if (!name) return {name.error(), false};
  if (const auto infra = infra_name(*name)) {
    if (auto applied = services::request_infra_action(*infra, action); !applied) {
      return {fmt::format(fmt::runtime(failed), *infra, applied.error()), false};
    }
    return {fmt::format(fmt::runtime(done), *infra), true};
  }
  if (auto result = op(config, *name); !result) {
    return {fmt::format(fmt::runtime(failed), *name, result.error().to_string()), false};
  }
  return {fmt::format(fmt::runtime(done), *name), true};
}

// One failure does not stop the rest: each target is tried once and the errors are gathered. With
// five targets of which two fail, the reply reads "3 succeeded, 2 failed: ..." and the flag is
// false.
CommandOutcome restart_all(const config::ZentrixConfig& config) {
  auto rows = services::list_services();
  if (!rows) return {fmt::format("Failed to list services: {}", rows.error().to_string()), false};
  const auto targets = restart_targets(*rows, config.deployment_mode);
  // Nothing to restart counts as success; only a list that could not be read is a failure.
  if (targets.empty()) return {"No running services to restart", true};
  std::size_t succeeded = 0;
  std::vector<std::string> errors;
  for (const auto& target : targets) {
    std::string error;
    // Tested before the empty id, because a host service is addressed by its row name and its id
    // is not used here.
    if (target.infra) {
      if (auto done = services::request_infra_action(target.name, "restart"); !done) error = done.error();
    } else if (target.id.empty()) {
      // Restarting by an empty name would ask for no container at all (or every one).
      error = "no container or service name to restart it by";
    } else if (auto done = services::restart_managed_service(config, target.id); !done) {
      error = done.error().to_string();
    }
    if (error.empty()) {
      ++succeeded;
    } else {
      errors.push_back(fmt::format("{}: {}", target.name, error));
    }
  }
  if (errors.empty()) return {fmt::format("All {} services restarted successfully", succeeded), true};
  return {fmt::format("{} succeeded, {} failed: {}", succeeded, errors.size(), fmt::join(errors, "; ")), false};
}

CommandOutcome trigger_backup(const firestore::FieldMap& params) {
  std::string type_text = "full";
  // Only an absent field falls back to a full backup; a field that is present must hold a known
  // type.
  if (const auto* given = firestore::field(params, "backup_type")) {
    // A number, a null or a list names no type either: refused as an unknown word is.
    auto text = firestore::opt_string_value(given);
    if (!text) return {backup::unknown_backup_type_text(given->dump()), false};
    type_text = std::move(*text);
  }
  // Only the exact words: a type this server does not know runs nothing.
  const auto type = backup::parse_backup_type(type_text);
  if (!type) return {backup::unknown_backup_type_text(type_text), false};
  auto result = backup::run_backup(*type);
  if (!result) return {fmt::format("Backup failed: {}", result.error().to_string()), false};
  return {fmt::format("Backup completed: id={}, size={}MB, duration={}s", result->backup_id, result->size_mb,
                      result->duration_seconds),
          true};
}

CommandOutcome fetch_logs(const firestore::FieldMap& params) {
  auto name = param_service_name(params);
  if (!name) return {name.error(), false};
  const auto lines = requested_log_lines(params);
  // Stays empty when `since_minutes` is missing, not an integer, zero or negative; the line count
  // is then the only limit on what is read.
  std::optional<std::int64_t> since;
  if (const auto minutes = firestore::opt_integer_value(firestore::field(params, "since_minutes"));
      minutes && *minutes > 0) {
    // Whole seconds since 1970. With now = 1,700,000,000, 30 minutes gives 1,699,998,200, while
    // anything above 28,333,333 minutes gives 0.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // More minutes than there have been since 1970 would overflow the product: all lines.
    since = *minutes > now / 60 ? 0 : now - 60 * *minutes;
  }
  auto text = logs::read_service_logs(*name, lines, since, std::nullopt);
  if (!text) return {fmt::format("Couldn't read logs for '{}': {}", *name, text.error().to_string()), false};
  // May drop the oldest lines to fit, so the reply can hold fewer lines than were read.
  auto packed = pack_inline_logs(*name, *text);
  if (!packed) return {fmt::format("Couldn't compress logs: {}", packed.error().to_string()), false};
  return {inline_logs_json(*packed), true};
}

}  // namespace

std::vector<RestartTarget> restart_targets(const std::vector<services::ServiceInfo>& rows,
                                           config::DeploymentMode mode) {
  std::vector<RestartTarget> targets;
  for (const auto& row : rows) {
    // Rows in any other state are left out, so restarting everything does not start a service that
    // was stopped.
    if (row.status != services::ServiceStatus::Running) continue;
    // A row with an empty control name is kept, so that restart_all reports it as an error instead
    // of passing over it.
    targets.push_back({row.name, services::control_name(mode, row), row.infra});
  }
  return targets;
}

// Types are compared exactly, case included. An unknown one runs nothing and comes back as a
// failed outcome that quotes it.
CommandOutcome execute_cloud_command(const config::ZentrixConfig& config, std::string_view command_type,
                                     const firestore::FieldMap& params) {
  if (command_type == "restart_service") {
    return single_service(config, params, services::restart_managed_service, "restart",
                          "Service '{}' restarted successfully",
                          "Failed to restart '{}': {}");
  }
  if (command_type == "stop_service") {
    return single_service(config, params, services::stop_managed_service, "stop", "Service '{}' stopped successfully",
                          "Failed to stop '{}': {}");
  }
  if (command_type == "start_service") {
    return single_service(config, params, services::start_managed_service, "start",
                          "Service '{}' started successfully",
                          "Failed to start '{}': {}");
  }
  if (command_type == "restart_all") return restart_all(config);
  if (command_type == "trigger_backup") return trigger_backup(params);
  if (command_type == "fetch_logs") return fetch_logs(params);
  return {fmt::format("Unknown command type: {}", command_type), false};
}

}  // namespace zentrix::cloud_commands
