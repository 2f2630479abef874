// The service list, the JVM memory plan and its settings, the process explorer and the
// host summary.

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "gui_commands/handlers.h"
#include "process_explorer/process_explorer.h"
#include "services/listing.h"
#include "services/memory_plan.h"
#include "telemetry/telemetry.h"

namespace zentrix::gui_commands {

// The display text, not the short one: "Docker not running" rather than the advice to
// start Docker, as the service screen shows it beside the list.
Outcome get_services(Call&) { return encode_result(services::list_services(), services::services_to_json); }

Outcome save_performance_config(Call& call) {
  const auto performance = call.record("performance", config::performance_from_json);
  auto plan = services::save_performance_config(performance);
  if (!plan) return user_error(plan.error());
  return encode(services::memory_plan_to_json(*plan));
}

Outcome get_performance_plan(Call&) {
  auto plan = services::measured_memory_plan();
  if (!plan) return user_error(plan.error());
  return encode(services::memory_plan_to_json(*plan));
}

Outcome kill_process_by_pid(Call& call) {
  // Read as a u32, so a negative id can never reach the kill as a process group.
  const auto pid = call.u32("pid");
  if (auto killed = process_explorer::kill_process_tree(pid); !killed) return user_error(killed.error());
  return encode_null();
}

Outcome list_zelv_processes(Call&) {
  Json rows = Json::array();
  for (const auto& process : process_explorer::list_processes()) {
    rows.push_back(process_explorer::process_info_to_json(process));
  }
  return encode(rows);
}

Outcome get_system_info(Call&) { return encode(telemetry::system_info_to_json(telemetry::read_system_info())); }

}  // namespace zentrix::gui_commands
