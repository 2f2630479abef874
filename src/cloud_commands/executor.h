#pragma once

// Runs one command of the cloud console on this server: start, stop or restart a
// service, restart every running one, run a backup, or send back recent log lines. Every
// outcome, good or bad, is a message for the command document and a success flag; the
// executor writes nothing to the cloud and keeps no state. The daemon's command listener
// and the GUI's command processing both run commands through it.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "firestore/value.h"
#include "services/service_info.h"

namespace zentrix::cloud_commands {

struct CommandOutcome {
  std::string message;
  bool success = false;

  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// `params` is the `fields` of the command's `params` map (an empty map when absent).
[[nodiscard]] CommandOutcome execute_cloud_command(const config::ZentrixConfig& config, std::string_view command_type,
                                                   const firestore::FieldMap& params);

// One service that a restart of everything restarts: the infra rows through their own
// control, the others by the name the service is controlled by (the container's name
// in docker mode, the service's name in native mode), which may be empty.
struct RestartTarget {
  std::string name;
  std::string id;
  bool infra = false;
};

// The running rows of the service list, in its order.
[[nodiscard]] std::vector<RestartTarget> restart_targets(const std::vector<services::ServiceInfo>& rows,
                                                         config::DeploymentMode mode);

}  // namespace zentrix::cloud_commands
