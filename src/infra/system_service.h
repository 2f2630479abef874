#pragma once

// The host's own services (the database server) as the service manager sees them:
// systemd's systemctl when systemd runs the machine, else the SysV "service" tool with
// the scripts of /etc/init.d. Every call goes through the command runner.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/subprocess.h"
#include "error/app_error.h"

namespace zentrix::infra {

enum class ServiceState { Running, StartPending, StopPending, Stopped, Unknown };

// True when systemd manages this machine.
[[nodiscard]] bool systemd_booted();

// The names of the host's services, in the manager's listing order.
[[nodiscard]] std::vector<std::string> list_system_services();

// What the manager says of one service; Unknown when it cannot be asked.
[[nodiscard]] ServiceState query_system_service(const std::string& name);

// The command that starts, stops or restarts a service ("start", "stop", "restart").
[[nodiscard]] os::Command system_service_command(const std::string& name, std::string_view action);

// The first service whose lower-cased name contains "mysql" or "mariadb".
[[nodiscard]] std::optional<std::string> pick_mysql_service(const std::vector<std::string>& names);

}  // namespace zentrix::infra
