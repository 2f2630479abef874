#pragma once

// Who holds a file open, and freeing a file by killing its holders (a JVM that outlived
// its manager keeps its JAR open, and the JAR cannot be replaced while it does).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/process.h"

namespace zentrix::file_lock {

struct LockingProcess {
  std::uint32_t pid = 0;
  // Empty when the process is gone by the time its name is asked.
  std::string name;
  friend bool operator==(const LockingProcess&, const LockingProcess&) = default;
};

[[nodiscard]] nlohmann::ordered_json locking_process_to_json(const LockingProcess& process);

// The processes that have the file open or mapped; empty when the file does not exist.
// May include this process.
[[nodiscard]] std::vector<os::Pid> file_holder_pids(const std::filesystem::path& path);

// Kills the file's holders (never this process) until none is left or `timeout_secs`
// passed; returns how many kills it made, or the text "{path} is still locked after {n}s
// (held by PID(s) [..])".
[[nodiscard]] std::expected<std::uint32_t, std::string> free_file(const std::filesystem::path& path,
                                                                  std::uint64_t timeout_secs);

// Steps through holder pids: skips 0 and this process and gives the next holder with its
// current name; `cursor` is advanced past it. None when the list is done.
[[nodiscard]] std::optional<LockingProcess> next_locking_process(std::span<const os::Pid> holders,
                                                                 std::size_t& cursor);

}  // namespace zentrix::file_lock
