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
// Adds the entry and keeps the newest 500, under the file's lock so that the GUI and the
// daemon do not drop each other's entries. A file that does not parse is set aside as
// "shell_audit.toml.corrupt-<time>" and a new log is started.
[[nodiscard]] Status append_shell_audit_entry(const ShellAuditEntry& entry);
// Newest first; entries with the same timestamp keep their file order.
[[nodiscard]] Result<std::vector<ShellAuditEntry>> read_shell_audit_entries();

}  // namespace zentrix::remote_shell
