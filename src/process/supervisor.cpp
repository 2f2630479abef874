#include "process/supervisor.h"

#include <mutex>

#include "base/log.h"

namespace zentrix::process {

namespace {

auto& logger() {
  static auto l = log::get("process");
  return l;
}

// The supervisor is made on first use; its outcome holds for the life of the program.
bool supervisor_available() {
  static const bool available = [] {
    auto started = os::start_supervisor();
    if (!started) {
      logger()->warn("CreateJobObject failed: {}", started.error().to_string());
      return false;
    }
    logger()->info("Supervisor job object created — children die with zelv-zentrix");
    return true;
  }();
  return available;
}

}  // namespace

Result<os::Pid> spawn_service_process(const os::SupervisedSpawn& spawn) {
  supervisor_available();
  return os::spawn_supervised(spawn);
}

void assign_to_supervisor_job(os::Pid pid) {
  std::string error;
  if (!supervisor_available()) {
    error = "job object unavailable";
  } else if (!os::is_supervised(pid)) {
    // Only a child started by spawn_service_process carries the tie to this program.
    error = "not started by the supervisor";
  }
  if (!error.empty()) {
    logger()->warn(
        "Could not tie PID {} to the supervisor job object: {} — it may outlive zelv-zentrix if we are force-killed",
        pid, error);
    return;
  }
  os::kill_group_at_exit(pid);
  logger()->debug("PID {} assigned to the kill-on-close job object", pid);
}

}  // namespace zentrix::process
