/*
 * Frees a file by killing the processes that hold it, and lets a caller walk through the holders
 * one at a time. Holders are looked up afresh on each round, since processes can end or open the
 * file in between.
 */
#include "file_lock/file_lock.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "os/file_holders.h"
#include "process/kill.h"

namespace zentrix::file_lock {

namespace {

auto& logger() {
  static auto l = log::get("file_lock");
  return l;
}

constexpr auto kRetryPause = std::chrono::milliseconds(300);

std::vector<os::Pid> other_holders(const std::filesystem::path& path, os::Pid self) {
  auto pids = file_holder_pids(path);
  // Leaving out this process keeps free_file from killing its own program; PID 0 names no process
  // that could be ended.
  std::erase_if(pids, [&](os::Pid pid) { return pid == 0 || pid == self; });
  return pids;
}

}  // namespace

nlohmann::ordered_json locking_process_to_json(const LockingProcess& process) {
  return {{"pid", process.pid}, {"name", process.name}};
}

std::vector<os::Pid> file_holder_pids(const std::filesystem::path& path) { return os::file_holder_pids(path); }

// Returns at once with 0 when nobody else holds the file. The deadline is tested after the kills,
// so even a timeout of 0 gives one round of them.
std::expected<std::uint32_t, std::string> free_file(const std::filesystem::path& path, std::uint64_t timeout_secs) {
  const os::Pid self = os::current_pid();
  std::uint32_t killed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  for (;;) {
    auto holders = other_holders(path, self);
    if (holders.empty()) return killed;
    for (os::Pid pid : holders) {
      logger()->warn("free_file: killing PID {} still holding {}", pid, path.string());
      // The kill refuses this program's own parents; such a holder stays and is reported.
      (void)process::kill_process_tree(pid);
      ++killed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Looks once more, because the kills just made may have released the file.
      auto left = other_holders(path, self);
      if (left.empty()) return killed;
      return std::unexpected(fmt::format("{} is still locked after {}s (held by PID(s) [{}])", path.string(),
                                         timeout_secs, fmt::join(left, ", ")));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// The cursor moves past each PID it looks at, skipped ones included, so repeated calls with the
// same cursor visit each holder once.
std::optional<LockingProcess> next_locking_process(std::span<const os::Pid> holders, std::size_t& cursor) {
  const os::Pid self = os::current_pid();
  while (cursor < holders.size()) {
    os::Pid pid = holders[cursor++];
    if (pid == 0 || pid == self) continue;
    auto process = os::read_process(pid);
    // A process that cannot be read, for instance because it has ended, is still returned, with an
    // empty name.
    return LockingProcess{pid, process ? process->name : std::string()};
  }
  return std::nullopt;
}

}  // namespace zentrix::file_lock
