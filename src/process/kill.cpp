#include "process/kill.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "os/process.h"

namespace zentrix::process {

Status check_killable(std::int64_t pid) {
  auto refuse = [&](std::string_view why) {
    return fail(AppError::validation(fmt::format("Refusing to kill PID {}: {}", pid, why)));
  };
  if (pid <= 1 || pid > static_cast<std::int64_t>(UINT32_MAX)) return refuse("not a process that may be killed");
  const auto p = static_cast<os::Pid>(pid);
  if (p == os::current_pid()) return refuse("it is zelv-zentrix itself");
  const auto ancestors = os::ancestor_pids();
  if (std::find(ancestors.begin(), ancestors.end(), p) != ancestors.end()) {
    return refuse("it is a parent of zelv-zentrix");
  }
  return {};
}

Status kill_process_tree(std::int64_t pid) {
  if (auto allowed = check_killable(pid); !allowed) return allowed;
  return os::kill_process_tree(static_cast<os::Pid>(pid));
}

}  // namespace zentrix::process
