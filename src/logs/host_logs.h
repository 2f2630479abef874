#pragma once

// The ends of the logs that are not the hospital services': this program's own daemon.log
// and the two infra logs (the database server's error log and the managed web server's).
// Only the end of a file is read: daemon.log is never rotated and grows for as long as
// the installation lives.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zentrix::logs {

inline constexpr std::uint32_t kDefaultDaemonLogLines = 100;
inline constexpr std::uint64_t kDefaultInfraLogLines = 200;

// The last `lines` lines of daemon.log in the base directory, joined by line feeds; a
// notice when the daemon has not written one yet; the system's text when it cannot be read.
[[nodiscard]] std::expected<std::string, std::string> read_daemon_log(std::uint32_t lines);

// "[<path>]" and the last `lines` lines of the infra log `name` ("Database" or "File
// Server"), or the text that says why there is none.
[[nodiscard]] std::expected<std::string, std::string> read_infra_log(std::string_view name, std::uint64_t lines);

}  // namespace zentrix::logs
