#pragma once

// The daemon's whole life: one instance per machine, the API port, the scheduled jobs
// and the boot start of the services, the HTTP API until a stop signal, then a
// graceful shutdown. Failures are logged; the lock and the port end the run early.
// The jobs are given by the caller, which knows the modules that do them.

#include <expected>
#include <string>

#include "daemon/jobs.h"
#include "daemon/routes.h"
#include "daemon/runtime.h"
#include "os/file.h"

namespace zentrix::daemon {

inline constexpr std::string_view kGlobalMutexName = "Global\\ZelvVxDaemon";
inline constexpr std::string_view kLocalMutexName = "Local\\ZelvVxDaemon";

// The instance lock: the Global name, or the Local one when the Global one cannot be
// created. The error is the text the start-up logs.
[[nodiscard]] std::expected<os::InterProcessLock, std::string> take_daemon_mutex();

// Runs the daemon on `runtime` until a stop signal and its graceful shutdown. When it
// refused to start (another daemon holds the instance lock, the port is taken) the
// answer is the reason it logged, so that the process ends with a failure a service
// manager sees and says why on its terminal. `handlers` serve the routes the frame has
// no handler of its own for.
[[nodiscard]] std::expected<void, std::string> run_daemon(Runtime& runtime, const DaemonJobs& jobs,
                                                          RouteHandlers handlers = {});

}  // namespace zentrix::daemon
