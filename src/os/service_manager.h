#pragma once

// The host's own services (the database server) as the machine's service manager sees
// them. On Linux that is systemd's systemctl when systemd runs the machine, else the
// SysV "service" tool with the scripts of /etc/init.d; every call goes through the
// command runner.

#include <string>
#include <string_view>
#include <vector>

#include "os/subprocess.h"

namespace zentrix::os {

enum class ServiceState { Running, StartPending, StopPending, Stopped, Unknown };

// True when systemd manages this machine.
[[nodiscard]] bool systemd_booted();

// The names of the host's services, in the manager's listing order.
[[nodiscard]] std::vector<std::string> list_host_services();

// What the manager says of one service; Unknown when it cannot be asked.
[[nodiscard]] ServiceState query_host_service(const std::string& name);

// The command that starts, stops or restarts a service ("start", "stop", "restart").
[[nodiscard]] Command host_service_command(const std::string& name, std::string_view action);

}  // namespace zentrix::os
