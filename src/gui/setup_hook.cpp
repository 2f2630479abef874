/*
 * Builds the table of start-up operations and walks it in order on the calling thread. The caller
 * fills in show_warning between the two calls. Reinstalling the boot task runs on a detached
 * thread, so its result reaches only the log.
 */
#include "gui/setup_hook.h"

#include <thread>

#include "backup/restore_mark.h"
#include "base/log.h"
#include "config/store.h"
#include "emergency/emergency_stop.h"
#include "mdns/mdns.h"
#include "platform/boot_task.h"

namespace zentrix::gui {

SetupSteps platform_setup_steps() {
  return SetupSteps{
      .delete_legacy_tasks = [] { platform::delete_legacy_tasks(); },
      .install_gui_logon_task = [] { platform::install_gui_logon_task(); },
      .write_emergency_stop_script = [](const config::ZentrixConfig& c) { emergency::write_emergency_stop_script(c); },
      .boot_task_exists = [] { return platform::boot_task_exists(); },
      .process_is_elevated = [] { return platform::process_is_elevated(); },
      .start_self_heal = [] { std::thread(boot_task_self_heal).detach(); },
      .interrupted_restore = [] { return backup::interrupted_restore_notice(); },
      .show_warning = {},
  };
}

void run_setup_steps(const SetupSteps& steps) {
  // A former version's per-user autostart value has no counterpart here: the legacy tasks
  // are all there is to delete.
  steps.delete_legacy_tasks();
  steps.install_gui_logon_task();
  if (const auto config = config::load_config()) steps.write_emergency_stop_script(*config);

  const auto config = config::load_config();
  // A configuration that does not load counts as setup not completed, so nothing is reinstalled.
  const bool completed = config && config->setup_completed;
  if (completed && !steps.boot_task_exists() && steps.process_is_elevated()) {
    log::get("")->info("Daemon boot task missing after setup — reinstalling");
    steps.start_self_heal();
  }

  // Only this step and show_warning may be left empty; calling another empty one throws
  // std::bad_function_call.
  if (const auto notice = steps.interrupted_restore ? steps.interrupted_restore() : std::nullopt) {
    log::get("")->warn("{}", *notice);
    if (steps.show_warning) steps.show_warning(*notice);
  }
}

void boot_task_self_heal() {
  const auto outcome = platform::install_system_service();
  if (outcome) {
    log::get("")->info("Boot task self-heal: {}", *outcome);
  } else {
    log::get("")->warn("Boot task self-heal failed: {}", outcome.error());
  }
}

// Works on the caller's handle by reference, so the handle must outlive the call; run_gui's thread
// holds a shared_ptr to it.
void autostart_mdns(mdns::MdnsHandle& handle) {
  const auto config = config::load_config();
  const std::string code = config ? config->hospital_code : std::string();
  // A missing configuration and an empty code both end here, without a log line.
  if (code.empty()) return;
  const auto status = mdns::start_mdns(handle, code);
  if (!status) {
    log::get("")->warn("mdns: auto-start on boot skipped: {}", status.error());
    return;
  }
  log::get("")->info("mdns: advertising {}.zelv.local on boot", code);
}

}  // namespace zentrix::gui
