// The configuration, the backup schedule inside it, and the hospital's identity from its
// cloud record. Each request loads zentrix.toml afresh; every change goes through the
// file's locked read-change-write, so a concurrent change of another setting is kept.

#include <optional>
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "commands/settings_pull.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "services/memory_plan.h"

namespace zentrix::api {

namespace {

using base::Node;

// A key left out, or null, leaves its field of the schedule as it is.
struct ScheduleInput {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> interval_hours;
  std::optional<std::string> backup_type;
};

ScheduleInput read_schedule_input(const Node& n) {
  using S = ScheduleInput;
  return base::read_record<S>(
      n, "struct ScheduleInput", {},
      {
          {"enabled", [](S& r, const Node& v) { r.enabled = v.is_null() ? std::nullopt : std::optional(v.boolean()); }},
          {"interval_hours",
           [](S& r, const Node& v) { r.interval_hours = v.is_null() ? std::nullopt : std::optional(v.u32()); }},
          {"backup_type", [](S& r, const Node& v) { r.backup_type = v.optional_text(); }},
      });
}

ApiResponse refused_body(const std::string& message) {
  return daemon::text_reply(422, std::string(daemon::kJsonDataRejection) + message);
}

}  // namespace

// The stored secrets are masked: a client that passes the key layer reads the settings,
// not the database password or the key itself.
ApiResponse api_get_config(const ApiRequest&, const DaemonApiState&) {
  auto config = config::load_config();
  if (!config) return daemon::app_error_reply(config.error());
  return daemon::json_reply(config::masked_config_json(*config));
}

ApiResponse api_put_config(const ApiRequest& request, const DaemonApiState&) {
  auto doc = daemon::json_body_doc(request);
  if (!doc) return std::move(doc.error());
  // Messages name keys and positions, never a value: a body carries passwords.
  doc->quoting = base::Quoting::PositionsOnly;
  auto saved = config::save_config_json(*doc, services::check_settings_change);
  if (!saved) {
    const auto& failure = saved.error();
    switch (failure.kind) {
      case config::ConfigEditFailure::Kind::Unreadable: return refused_body(failure.error.message);
      case config::ConfigEditFailure::Kind::Refused: return refused_body_reply(failure.error);
      case config::ConfigEditFailure::Kind::Failed: return daemon::internal_error(failure.error.to_string());
    }
  }
  // This daemon keeps the port and key it started with: a new one is stored for its next
  // start, and the answer says so.
  if (auto stored = config::load_config()) {
    if (auto notice = config::daemon_restart_notice(*stored)) {
      return sorted_reply({{"ok", true}, {"daemon_restart_required", true}, {"notice", *notice}});
    }
  }
  return ok_reply({});
}

ApiResponse api_pull(const ApiRequest&, const DaemonApiState&) {
  auto info = commands::read_hospital_info();
  if (!info) {
    if (info.error().no_hospital_code) return daemon::text_reply(412, "Hospital code not configured");
    return daemon::app_error_reply(info.error().error);
  }
  return daemon::json_reply(commands::pull_settings_result_to_json({std::move(*info)}));
}

ApiResponse api_get_backup_schedule(const ApiRequest&, const DaemonApiState&) {
  auto config = config::load_config();
  if (!config) return daemon::app_error_reply(config.error());
  return daemon::json_reply(config::backup_schedule_to_json(config::effective_daemon_config(*config).backup_schedule));
}

ApiResponse api_put_backup_schedule(const ApiRequest& request, const DaemonApiState&) {
  auto input = daemon::read_json_body<ScheduleInput>(request, read_schedule_input);
  if (!input) return std::move(input.error());
  config::BackupSchedule stored;
  auto saved = config::update_config([&](config::ZentrixConfig& config) -> Status {
    if (!config.daemon) config.daemon = config::default_daemon_config();
    auto& schedule = config.daemon->backup_schedule;
    if (input->enabled) schedule.enabled = *input->enabled;
    if (input->interval_hours) schedule.interval_hours = *input->interval_hours;
    if (input->backup_type) schedule.backup_type = *input->backup_type;
    stored = schedule;
    return {};
  });
  if (!saved) return refused_body_reply(saved.error());
  return daemon::json_reply(config::backup_schedule_to_json(stored));
}

}  // namespace zentrix::api
