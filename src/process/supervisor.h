#pragma once

// The supervisor that ties every service process this program starts (the JVMs of the
// native services, nginx) to this program's life: when the program ends, however it
// ends, they end too.

#include "error/app_error.h"
#include "os/process.h"
#include "os/supervisor.h"

namespace zentrix::process {

// Starts a service process under the supervisor. Call assign_to_supervisor_job with the
// pid afterwards, as for any child that must not outlive the program.
[[nodiscard]] Result<os::Pid> spawn_service_process(const os::SupervisedSpawn& spawn);

// Ties the process to the supervisor; never fails towards the caller, only logs.
void assign_to_supervisor_job(os::Pid pid);

}  // namespace zentrix::process
