#pragma once

// The supervisor that ties every service process this program starts (the JVMs of the
// native services, nginx) to this program's life: when the program ends, however it
// ends, they end too.

#include "error/app_error.h"
#include "os/process.h"
#include "os/supervisor.h"

namespace zentrix::process {

// Starts a service process tied to this program. When the tie cannot be made the process
// still starts (the service matters more), and a warning says it may outlive us.
[[nodiscard]] Result<os::Pid> spawn_service_process(const os::SupervisedSpawn& spawn);

}  // namespace zentrix::process
