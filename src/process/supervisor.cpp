#include "process/supervisor.h"

#include "base/log.h"

namespace zentrix::process {

namespace {

auto& logger() {
  static auto l = log::get("process");
  return l;
}

// Started on first use; its outcome holds for the life of the program.
void start_supervisor_once() {
  static const bool started = [] {
    auto outcome = os::start_supervisor();
    if (!outcome) {
      logger()->warn("Could not start the supervisor thread: {}", outcome.error().to_string());
      return false;
    }
    logger()->info("Supervisor started — children die with zelv-zentrix");
    return true;
  }();
  (void)started;
}

}  // namespace

Result<os::Pid> spawn_service_process(const os::SupervisedSpawn& spawn) {
  start_supervisor_once();
  auto child = os::spawn_supervised(spawn);
  if (!child) return fail(child.error());
  if (!child->tied) {
    logger()->warn("PID {} is not tied to zelv-zentrix: it may outlive zelv-zentrix if we are force-killed",
                   child->pid);
  } else {
    logger()->debug("PID {} started tied to zelv-zentrix", child->pid);
  }
  return child->pid;
}

}  // namespace zentrix::process
