// The daemon's boot task from the page: install, remove, start, stop and restart it, and
// the daemon's status. The task operations answer their own texts, passed on unchanged.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "commands/logger.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "daemon/proof.h"
#include "gui_commands/handlers.h"
#include "platform/boot_task.h"
#include "services/listing.h"

namespace zentrix::gui_commands {

namespace {

using commands::logger;

constexpr auto kHealthTimeout = std::chrono::seconds(2);
// A stopped daemon may still be releasing its port and lock when it is started again.
constexpr auto kRestartPause = std::chrono::seconds(2);

struct DaemonStatus {
  bool running = false;
  bool docker_connected = false;
  std::uint16_t api_port = 0;
  std::optional<std::string> api_url;
  bool backup_schedule_enabled = false;
  std::uint32_t backup_interval_hours = 0;
  std::uint32_t telemetry_interval_minutes = 0;
  bool service_installed = false;
  bool service_enabled = false;
  std::optional<std::uint32_t> service_pid;
  std::string service_detail;
  std::string platform;
};

Json daemon_status_to_json(const DaemonStatus& s) {
  return {{"running", s.running},
          {"docker_connected", s.docker_connected},
          {"api_port", s.api_port},
          {"api_url", base::optional_json(s.api_url)},
          {"backup_schedule_enabled", s.backup_schedule_enabled},
          {"backup_interval_hours", s.backup_interval_hours},
          {"telemetry_interval_minutes", s.telemetry_interval_minutes},
          {"service_installed", s.service_installed},
          {"service_enabled", s.service_enabled},
          {"service_pid", base::optional_json(s.service_pid)},
          {"service_detail", s.service_detail},
          {"platform", s.platform}};
}

}  // namespace

Outcome install_daemon_service(Call& call) {
  logger()->info("Installing daemon service");
  auto installed = platform::install_system_service(call.context().boot_host);
  if (installed) logger()->info("Install result: {}", *installed);
  return encode_text_result(installed);
}

Outcome uninstall_daemon_service(Call& call) {
  logger()->info("Uninstalling daemon service");
  return encode_text_result(platform::uninstall_system_service(call.context().boot_host));
}

Outcome start_daemon(Call& call) {
  logger()->info("Starting daemon service");
  return encode_text_result(platform::start_system_service(call.context().boot_host));
}

Outcome stop_daemon(Call& call) {
  logger()->info("Stopping daemon service");
  return encode_text_result(platform::stop_system_service(call.context().boot_host));
}

Outcome restart_daemon(Call& call) {
  logger()->info("Restarting daemon service");
  // Whether the stop found a daemon to stop does not matter: the start decides.
  (void)platform::stop_system_service(call.context().boot_host);
  std::this_thread::sleep_for(kRestartPause);
  return encode_text_result(platform::start_system_service(call.context().boot_host));
}

// Never fails: each probe that cannot answer leaves its fields at "no".
Outcome get_daemon_status(Call& call) {
  DaemonStatus status;
  status.docker_connected = services::connect_docker().has_value();

  auto loaded = config::load_config();
  const auto daemon = config::daemon_in_use(loaded ? *loaded : config::default_config());
  status.api_port = daemon.port;
  status.backup_schedule_enabled = daemon.backup_schedule.enabled;
  status.backup_interval_hours = daemon.backup_schedule.interval_hours;
  status.telemetry_interval_minutes = daemon.telemetry_interval_minutes;

  const std::string url = fmt::format("http://127.0.0.1:{}/api/health", daemon.port);
  // Only this installation's daemon counts as running: another program on its port is
  // not it (and is said in the log).
  const auto probe = daemon::probe_local_daemon(loaded ? *loaded : config::default_config(), kHealthTimeout);
  if (const auto* other = std::get_if<daemon::ForeignListener>(&probe)) logger()->warn("{}", other->text);
  status.running = daemon::proven_daemon(probe).has_value();
  if (status.running) status.api_url = url;

  const auto& host = call.context().boot_host;
  if (auto task = platform::system_service_status(host)) {
    status.service_installed = task->installed;
    status.service_enabled = task->enabled;
    status.service_pid = task->pid;
    status.service_detail = task->detail;
  } else {
    status.service_detail = "Could not query service status";
  }
  status.platform = std::string(platform::service_platform_name(host));
  return encode(daemon_status_to_json(status));
}

}  // namespace zentrix::gui_commands
