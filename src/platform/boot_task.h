#pragma once

// The daemon's boot task, the GUI's logon entry and elevation. The boot task is the
// systemd unit zelv-zentrix.service when systemd runs the machine; otherwise the task is
// recorded as boot-task.json in the base directory and started detached (nothing then
// starts it at boot). The GUI starts at logon from an XDG autostart entry. Results and
// failures are plain texts, as the GUI and the command line show them.

#include <array>
#include <chrono>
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
// Beside the unit, root's and owner-only: the daemon's start-up variables, a passphrase
// among them, which the unit itself (readable by all, and shown by systemctl) never holds.
inline constexpr std::string_view kEnvironmentFileName = "zelv-zentrix.env";

// Every variable the program reads at start that decides its settings, folders and peers
// (README's list). The boot task starts the daemon with those the install ran with, and
// with no other value of them; ZENTRIX_BASE_DIR is always carried, as the base folder the
// install used.
inline constexpr std::array<std::string_view, 36> kDaemonStartVariables = {
    "ZENTRIX_BASE_DIR",        "ZENTRIX_DOCKER_DIR",         "ZENTRIX_DATA_DIR",
    "ZENTRIX_RUNTIME_DIR",     "ZENTRIX_LOG",                "DOCKER_HOST",
    "http_proxy",              "https_proxy",                "no_proxy",
    "ZENTRIX_NET_PROBE_URL",   "ZENTRIX_NET_CLOUD_URL",      "ZENTRIX_NET_SPEED_URL",
    "ZENTRIX_CLOCK_TOKEN_URL", "ZENTRIX_CREDENTIALS_PASSPHRASE", "FIRESTORE_EMULATOR_HOST",
    "STORAGE_EMULATOR_HOST",   "ZENTRIX_HOSTS_FILE",         "ZENTRIX_SITE_LOCAL_NAME",
    "ZENTRIX_LAN_ALLOW_SAME_DISK", "ZENTRIX_LAN_PROBE_1",    "ZENTRIX_LAN_PROBE_2",
    "ZENTRIX_SYSTEMD_UNIT_DIR", "ZENTRIX_MYSQL_PROGRAM_ROOT", "ZENTRIX_PROFILE_DIR",
    "ZENTRIX_WORKBENCH_DIRS",  "ZENTRIX_AUTOSTART_DIR",      "ZENTRIX_RELEASE_BUCKET",
    "ZENTRIX_BACKUP_BUCKET",   "ZENTRIX_PROJECT_BUCKET",     "ZENTRIX_UPDATE_SETTLE_SECS",
    "ZENTRIX_UPDATE_TRIAL_SECS", "ZENTRIX_IMAGE_REGISTRY",   "ZENTRIX_DEPARTMENT_PIN",
    "ZENTRIX_START_WAIT_SECS", "ZENTRIX_START_SETTLE_SECS",  "ZENTRIX_DATABASE_WAIT_SECS"};

// How long a start waits for the daemon to answer /api/health before it says it does not.
inline constexpr std::chrono::seconds kDaemonAnswerWait{30};

// Name and value, in kDaemonStartVariables order.
using StartEnvironment = std::vector<std::pair<std::string, std::string>>;

struct SystemServiceStatus {
  bool installed = false;
  bool running = false;
  bool enabled = false;
  std::optional<std::uint32_t> pid;
  std::string detail;
  // What the recorded task runs, and the base folder its daemon uses ("" when not installed).
  std::string program;
  std::string base_dir;
};

// Where the boot task lives and how it is driven; current_boot_host() is the machine's.
struct BootHost {
  bool systemd = false;
  std::filesystem::path unit_dir;    // $ZENTRIX_SYSTEMD_UNIT_DIR, else /etc/systemd/system
  std::filesystem::path task_file;   // <base dir>/boot-task.json
  std::filesystem::path executable;  // empty when it cannot be determined
  std::string executable_error;
  bool root = false;
  // How long a start waits for its daemon to answer.
  std::chrono::milliseconds answer_wait = kDaemonAnswerWait;
};
[[nodiscard]] BootHost current_boot_host();

// How the boot task is kept on this host, as the status views name it:
// "Linux (systemd)" or "Linux (task file)".
[[nodiscard]] std::string_view service_platform_name(const BootHost& host = current_boot_host());

// The unit file's and the autostart entry's text for an executable path; the unit reads
// its environment from `environment_file`.
[[nodiscard]] std::expected<std::string, std::string> boot_unit_text(const std::filesystem::path& exe,
                                                                     const std::filesystem::path& environment_file);
// The program a unit's ExecStart names (its first word, unquoted); nullopt without one.
[[nodiscard]] std::optional<std::filesystem::path> unit_program(std::string_view unit_text);

// This process's values of kDaemonStartVariables that are set and not empty, with the base
// folder always among them (absolute).
[[nodiscard]] StartEnvironment daemon_start_environment();
// The environment file's text ("NAME=\"value\"" lines, as systemd reads them); a value
// with a control character or that is not UTF-8 is refused.
[[nodiscard]] std::expected<std::string, std::string> environment_file_text(const StartEnvironment& environment);
// Reads what environment_file_text wrote (and what systemd takes: comments, bare and
// single-quoted values); only the names of kDaemonStartVariables are kept.
[[nodiscard]] StartEnvironment parse_environment_file(std::string_view text);
[[nodiscard]] std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& exe);

using TextResult = std::expected<std::string, std::string>;

// Each start (the install's, and start_system_service) then waits up to host.answer_wait for
// the daemon it started (the process, or the unit's main process) to answer on the port of
// its base folder and prove it is that installation's daemon (daemon/proof.h): a daemon
// that ended or does not answer is a failure, with the reason it logged, and so is another
// program on the port. An install that would move the boot task to another base folder
// than the one it runs the daemon with is refused unless `move_base_folder`; without
// systemd, so is a start of a task recorded for another base folder. A stop fails while
// the boot task's daemon of another base folder, which it does not stop, still runs.
[[nodiscard]] TextResult install_system_service(const BootHost& host = current_boot_host(),
                                                bool move_base_folder = false);
[[nodiscard]] TextResult uninstall_system_service(const BootHost& host = current_boot_host());
[[nodiscard]] TextResult start_system_service(const BootHost& host = current_boot_host());
[[nodiscard]] TextResult stop_system_service(const BootHost& host = current_boot_host());
[[nodiscard]] std::expected<SystemServiceStatus, std::string> system_service_status(
    const BootHost& host = current_boot_host());

// True when the task is recorded and boot_task_problem finds nothing.
[[nodiscard]] bool boot_task_exists(const BootHost& host = current_boot_host());
// Why a recorded boot task will not start this installation's daemon (its program or its
// environment file is missing, or it runs the daemon with another base folder than the one
// in use), with how to mend it; nullopt when it is fine or when no task is recorded.
[[nodiscard]] std::optional<std::string> boot_task_problem(const BootHost& host = current_boot_host());
// "the boot task runs {its program}, not this program ({this one}): to run this one, …"
// when the recorded task starts another copy of the program than this process's; nullopt
// when it starts this one, or no task is recorded, or either program is unknown.
[[nodiscard]] std::optional<std::string> boot_task_other_program(const BootHost& host = current_boot_host());
// A unit of the former form (its start-up variables in the unit, or none: no environment
// file) is written in the current form, with the base folder and variables it ran the
// daemon with. Nothing to do is nullopt; otherwise what was done, or why it could not be.
[[nodiscard]] std::optional<TextResult> bring_boot_unit_to_current_form(const BootHost& host = current_boot_host());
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
