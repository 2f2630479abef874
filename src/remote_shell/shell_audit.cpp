#include "remote_shell/shell_audit.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/required_fields.h"
#include "base/utf8.h"
#include "base/toml_writer.h"
#include "config/store.h"
#include "os/file.h"

namespace zentrix::remote_shell {

using base::Node;

namespace {

ShellAuditEntry read_entry(const Node& n) {
  return base::read_required_record<ShellAuditEntry>(
      n, "struct ShellAuditEntry", ShellAuditEntry{},
      {
          {"command", [](ShellAuditEntry& r, const Node& v) { r.command = v.text(); }},
          {"exit_code",
           [](ShellAuditEntry& r, const Node& v) {
             const auto value = v.i64();
             if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
               v.fail(fmt::format("invalid value: integer `{}`, expected i32", value));
             }
             r.exit_code = static_cast<std::int32_t>(value);
           }},
          {"duration_ms", [](ShellAuditEntry& r, const Node& v) { r.duration_ms = v.u64(); }},
          {"timestamp",
           [](ShellAuditEntry& r, const Node& v) {
             const auto t = base::parse_rfc3339(v.text());
             if (!t) v.fail(fmt::format("input is not an RFC 3339 date-time: {}", v.text()));
             r.timestamp = *t;
           }},
          {"success", [](ShellAuditEntry& r, const Node& v) { r.success = v.boolean(); }},
      },
      {"command", "exit_code", "duration_ms", "timestamp", "success"});
}

AuditLog read_log(const Node& n) {
  return base::read_required_record<AuditLog>(
      n, "struct AuditLog", AuditLog{},
      {
          {"entries",
           [](AuditLog& r, const Node& v) {
             r.entries.clear();
             v.for_each_element([&](const Node& e) { r.entries.push_back(read_entry(e)); });
           }},
      },
      {"entries"});
}

// TOML holds only UTF-8: a command with other bytes keeps them as "\xFF" text, so that
// the file stays readable and still shows what was run.
std::string stored_text(std::string_view text) {
  if (base::is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = base::next_code_point(text, pos);
    const std::string_view bytes = text.substr(start, pos - start);
    if (c != base::kReplacementChar || bytes == "\xEF\xBF\xBD") {
      out.append(bytes);
      continue;
    }
    for (unsigned char b : bytes) out += fmt::format("\\x{:02X}", b);
  }
  return out;
}

Result<AuditLog> parse_log(std::string_view text) {
  auto doc = base::parse_toml_doc(text);
  if (!doc) return fail(AppError::invalid_config("Failed to parse shell audit log: " + doc.error()));
  auto log = base::read_doc<AuditLog>(*doc, [](const Node& root) { return read_log(root); });
  if (!log) return fail(AppError::invalid_config("Failed to parse shell audit log: " + log.error()));
  return std::move(*log);
}

// Keeps the unreadable file for whoever wants to look at it, out of the way of new entries.
void set_aside(const std::filesystem::path& path, const AppError& why) {
  static const auto logger = log::get("remote_shell");
  auto aside = os::set_aside_corrupt(path, base::now_file_stamp());
  if (!aside) {
    logger->warn("Shell audit: could not set aside {}: {}", path.string(), aside.error().message);
  } else {
    logger->warn("Shell audit: {}; kept the old file as {} and started a new one", why.to_string(), aside->string());
  }
}

}  // namespace

base::Json shell_audit_entry_to_json(const ShellAuditEntry& e) {
  base::Json j;
  j["command"] = e.command;
  j["exit_code"] = e.exit_code;
  j["duration_ms"] = e.duration_ms;
  j["timestamp"] = base::format_rfc3339(e.timestamp, base::TimeSuffix::Z);
  j["success"] = e.success;
  return j;
}

std::filesystem::path shell_audit_path() { return config::base_dir() / "shell_audit.toml"; }

Result<AuditLog> load_shell_audit_log() {
  const auto path = shell_audit_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return AuditLog{};
  auto text = os::read_file(path);
  if (!text) return fail(text.error());
  return parse_log(*text);
}

Result<std::string> shell_audit_to_toml(const AuditLog& log) {
  if (log.entries.empty()) return std::string("entries = []\n");
  std::string out;
  for (const auto& e : log.entries) {
    if (e.duration_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(AppError::invalid_config(
          fmt::format("Failed to serialize shell audit log: duration {} is out of range", e.duration_ms)));
    }
    if (!out.empty()) out += '\n';
    out += "[[entries]]\n";
    out += "command = " + base::toml_string(stored_text(e.command)) + "\n";
    out += fmt::format("exit_code = {}\n", e.exit_code);
    out += fmt::format("duration_ms = {}\n", e.duration_ms);
    out += "timestamp = " + base::toml_string(base::format_rfc3339(e.timestamp, base::TimeSuffix::Z)) + "\n";
    out += fmt::format("success = {}\n", e.success);
  }
  return out;
}

Status append_shell_audit_entry(const ShellAuditEntry& entry) {
  const auto path = shell_audit_path();
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  auto log = load_shell_audit_log();
  if (!log) {
    if (log.error().kind != ErrorKind::InvalidConfig) return fail(log.error());
    set_aside(path, log.error());
    log = AuditLog{};
  }
  log->entries.push_back(entry);
  if (log->entries.size() > kMaxShellAuditEntries) {
    log->entries.erase(log->entries.begin(),
                       log->entries.begin() + static_cast<std::ptrdiff_t>(log->entries.size() - kMaxShellAuditEntries));
  }
  auto text = shell_audit_to_toml(*log);
  if (!text) return fail(text.error());
  return os::write_file_atomic(path, *text);
}

Result<std::vector<ShellAuditEntry>> read_shell_audit_entries() {
  auto log = load_shell_audit_log();
  if (!log) return fail(log.error());
  auto entries = std::move(log->entries);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ShellAuditEntry& a, const ShellAuditEntry& b) { return a.timestamp > b.timestamp; });
  return entries;
}

}  // namespace zentrix::remote_shell
