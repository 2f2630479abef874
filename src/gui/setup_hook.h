#pragma once

// What the window's start does for the machine besides the window: the GUI's logon entry,
// the emergency stop script, the daemon's boot task when it went missing after setup, and
// the local name's advertisement.

#include <functional>
#include <optional>
#include <string>

#include "config/config.h"

namespace zentrix::mdns {
struct MdnsHandle;
}

namespace zentrix::gui {

// The operations of the start, one by one, so that the order and the conditions can be
// seen with recorders; platform_setup_steps() gives the real ones.
struct SetupSteps {
  std::function<void()> delete_legacy_tasks;
  std::function<void()> install_gui_logon_task;
  std::function<void(const config::ZentrixConfig&)> write_emergency_stop_script;
  std::function<bool()> boot_task_exists;
  std::function<bool()> process_is_elevated;
  // Starts boot_task_self_heal in the background; nothing waits for it.
  std::function<void()> start_self_heal;
  // The notice of a restore that did not complete, when one did not; and how the window
  // shows a warning (set by the window; a dialog).
  std::function<std::optional<std::string>()> interrupted_restore;
  std::function<void(const std::string&)> show_warning;
};

[[nodiscard]] SetupSteps platform_setup_steps();

// The legacy entries go, the logon entry is written again, the emergency stop script is
// written, and the boot task is reinstalled in the background when setup is complete, the
// task is missing and the GUI is elevated (each checked only while the one before holds).
// A restore that did not complete is logged and shown as a warning.
void run_setup_steps(const SetupSteps& steps);

// Installs the daemon's boot task and logs the outcome.
void boot_task_self_heal();

// Advertises "{hospital code}.zelv.local" when a code is configured; logs the outcome.
void autostart_mdns(mdns::MdnsHandle& handle);

}  // namespace zentrix::gui
