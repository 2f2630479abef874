#pragma once

// audit.log: one tab-separated line per setting that an operator or a synchronisation
// changed. The file only grows; the cloud copy sends each line on and remembers how far
// it got in audit.cloud-offset.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zentrix::audit {

inline constexpr std::string_view kMask = "********";

// One line of the log before it is written.
struct AuditEntry {
  std::string at;  // local time, RFC 3339 with a numeric offset
  std::string source;
  std::string target;
  std::string key;
  std::string old_value;  // as stored: already masked
  std::string new_value;
  std::string actor;
  std::string backup;  // empty when the caller made no backup
};

// Writes one line for a changed value. Never fails towards the caller: a write failure
// only leaves a warning in the program's log.
void append_audit_entry(std::string_view source, std::string_view target, std::string_view key,
                        std::string_view old_value, std::string_view new_value,
                        const std::optional<std::filesystem::path>& backup = std::nullopt);

// The value, or the mask when the key names a password, API key, secret, token or
// private key, in any case and with any separators (apiKey, API-KEY, private_key).
[[nodiscard]] std::string mask_audit_value(std::string_view key, std::string_view value);

// The value between double quotes with control characters, combining marks and the
// arrow that separates the two values escaped.
[[nodiscard]] std::string quote_audit_value(std::string_view value);
// The reader's side of quote_audit_value.
[[nodiscard]] std::string unquote_audit_value(std::string_view quoted);

// A free-text column (source, target, key, actor, backup): backslashes, tabs, line
// breaks and other control characters escaped, so that no value can forge a column or a
// line or reach a terminal raw.
[[nodiscard]] std::string escape_audit_column(std::string_view text);
// The reader's side of escape_audit_column.
[[nodiscard]] std::string unescape_audit_column(std::string_view text);

// Who made the change: SUDO_USER (marked "(sudo)"), USER, USERNAME, else "zentrix".
[[nodiscard]] std::string audit_actor();

// `t` in local time: 2026-03-04T10:15:00+05:30.
[[nodiscard]] std::string local_rfc3339(std::time_t t);

// The line without its line feed, every column escaped.
[[nodiscard]] std::string format_audit_line(const AuditEntry& entry);

[[nodiscard]] std::filesystem::path audit_log_path();
// Where a rotation (logrotate's default) moves the log.
[[nodiscard]] std::filesystem::path rotated_audit_log_path();
[[nodiscard]] std::filesystem::path audit_offset_path();

}  // namespace zentrix::audit
