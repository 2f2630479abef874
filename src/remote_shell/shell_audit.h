#pragma once

// shell_audit.toml: the newest commands the remote shell ran, oldest first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time_text.h"
#include "error/app_error.h"

namespace zentrix::remote_shell {

inline constexpr std::size_t kMaxShellAuditEntries = 500;
// Entries are appended until the file would pass kShellAuditCompactBytes; it is then
// written again with the newest entries: at most kMaxShellAuditEntries of them, and no
// more than kShellAuditKeptBytes (a command may be up to a few KiB).
inline constexpr std::size_t kShellAuditCompactBytes = std::size_t{1} << 20;
inline constexpr std::size_t kShellAuditKeptBytes = std::size_t{512} << 10;

struct ShellAuditEntry {
  std::string command;
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
  base::SysTime timestamp{};
  bool success = false;

  friend bool operator==(const ShellAuditEntry&, const ShellAuditEntry&) = default;
};

struct AuditLog {
  std::vector<ShellAuditEntry> entries;
};

[[nodiscard]] base::Json shell_audit_entry_to_json(const ShellAuditEntry& entry);

[[nodiscard]] std::filesystem::path shell_audit_path();

// A missing file is an empty log; an unreadable one is Io; one that does not parse is
// InvalidConfig "Failed to parse shell audit log: {}".
[[nodiscard]] Result<AuditLog> load_shell_audit_log();
// The log's file text ([[entries]] tables; an empty log as "entries = []").
[[nodiscard]] Result<std::string> shell_audit_to_toml(const AuditLog& log);
// Appends the entry to the file in one write, under the file's lock so that the GUI and
// the daemon do not drop each other's entries. A file that is missing, holds no entry,
// ends in a torn entry or would pass kShellAuditCompactBytes is written again whole with
// the newest entries (see above); a torn last entry is left out, and a file that does not
// parse otherwise is set aside as "shell_audit.toml.corrupt-<time>" and a new log started.
[[nodiscard]] Status append_shell_audit_entry(const ShellAuditEntry& entry);
// The newest kMaxShellAuditEntries, newest first; entries with the same timestamp keep
// their file order. A torn last entry is left out.
[[nodiscard]] Result<std::vector<ShellAuditEntry>> read_shell_audit_entries();

}  // namespace zentrix::remote_shell
