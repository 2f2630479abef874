#pragma once

// The daemon's boot task, the GUI's logon entry and elevation. The boot task is the
// systemd unit zelv-zentrix.service when systemd runs the machine; otherwise the task is
// recorded as boot-task.json in the base directory and started detached (nothing then
// starts it at boot). The GUI starts at logon from an XDG autostart entry. Results and
// failures are plain texts, as the GUI and the command line show them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"

namespace zentrix::platform {

inline constexpr std::string_view kDisplayName = "Zelv Zentrix";
inline constexpr std::string_view kUnitName = "zelv-zentrix.service";
inline constexpr std::string_view kAutostartName = "zelv-zentrix-gui.desktop";

struct SystemServiceStatus {
  bool installed = false;
  bool running = false;
  bool enabled = false;
  std::optional<std::uint32_t> pid;
  std::string detail;
};

// Where the boot task lives and how it is driven; current_boot_host() is the machine's.
struct BootHost {
  bool systemd = false;
  std::filesystem::path unit_dir;    // $ZENTRIX_SYSTEMD_UNIT_DIR, else /etc/systemd/system
  std::filesystem::path task_file;   // <base dir>/boot-task.json
  std::filesystem::path executable;  // empty when it cannot be determined
  std::string executable_error;
  bool root = false;
};
[[nodiscard]] BootHost current_boot_host();

// How the boot task is kept on this host, as the status views name it:
// "Linux (systemd)" or "Linux (task file)".
[[nodiscard]] std::string_view service_platform_name(const BootHost& host = current_boot_host());

// The unit file's and the autostart entry's text for an executable path.
[[nodiscard]] std::expected<std::string, std::string> boot_unit_text(const std::filesystem::path& exe);
[[nodiscard]] std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& exe);

using TextResult = std::expected<std::string, std::string>;

[[nodiscard]] TextResult install_system_service(const BootHost& host = current_boot_host());
[[nodiscard]] TextResult uninstall_system_service(const BootHost& host = current_boot_host());
[[nodiscard]] TextResult start_system_service(const BootHost& host = current_boot_host());
[[nodiscard]] std::string stop_system_service(const BootHost& host = current_boot_host());
[[nodiscard]] std::expected<SystemServiceStatus, std::string> system_service_status(
    const BootHost& host = current_boot_host());

[[nodiscard]] bool boot_task_exists(const BootHost& host = current_boot_host());
// Writes the autostart entry ($ZENTRIX_AUTOSTART_DIR, else /etc/xdg/autostart as root,
// else $XDG_CONFIG_HOME/autostart); every failure is silent.
void install_gui_logon_task();
[[nodiscard]] std::filesystem::path autostart_dir();
// No task of a former name exists on this platform.
void delete_legacy_tasks();
[[nodiscard]] bool process_is_elevated();

// The daemon processes of this program or its former name (a "daemon" argument) that hold
// this installation's instance lock, never this process nor one of its parents, in pid order.
[[nodiscard]] std::vector<std::uint32_t> find_daemon_processes();
// Of the processes that carry the daemon's command line, those whose parent is not one of
// them: a daemon's child between fork and exec still carries it, and goes with its parent.
[[nodiscard]] std::vector<std::uint32_t> outermost_processes(const std::vector<os::ProcessSnapshot>& carrying);

}  // namespace zentrix::platform
