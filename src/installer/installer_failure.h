#pragma once

// The texts an installer that failed leaves for the operator. The Windows installer
// service writes a verbose log (often UTF-16) whose lines around the first
// "Return value 3" name the real cause; a Windows layer shows them with the hint that
// fits the exit code. Elsewhere a failed installer is named with its exit code and the
// last lines it printed.

#include <filesystem>
#include <string>
#include <string_view>

namespace zentrix::installer {

// The lines of the log around its first "Return value 3" (15 before, 2 after), trimmed,
// blank ones dropped, each cut to 240 bytes on a character boundary (then "…") and ended
// by a line feed. Empty when the log has no such line or cannot be decoded.
[[nodiscard]] std::string relevant_msi_log_lines(std::string_view log_bytes);

// The whole failure text for the MySQL package's exit code, with the log's path and its
// relevant lines.
[[nodiscard]] std::string msi_failure_text(int exit_code, const std::filesystem::path& log_path,
                                           std::string_view log_bytes);

// "{program} exited with code {code}: {last lines}" for an installer that failed here.
[[nodiscard]] std::string installer_failure_text(std::string_view program, int exit_code, std::string_view output);

}  // namespace zentrix::installer
