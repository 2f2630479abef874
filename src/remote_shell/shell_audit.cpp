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

Result<AuditLog> parse_whole_log(std::string_view text) {
  auto doc = base::parse_toml_doc(text);
  if (!doc) return fail(AppError::invalid_config("Failed to parse shell audit log: " + doc.error()));
  auto log = base::read_doc<AuditLog>(*doc, [](const Node& root) { return read_log(root); });
  if (!log) return fail(AppError::invalid_config("Failed to parse shell audit log: " + log.error()));
  return std::move(*log);
}

constexpr std::string_view kEntryHeader = "[[entries]]\n";

// An append cut short (the process killed in the middle of its write, a full disk) leaves
// the last entry torn: the entries before it are kept.
Result<AuditLog> parse_log(std::string_view text) {
  auto whole = parse_whole_log(text);
  if (whole) return whole;
  // The end of the last whole entry: a command is stored on one line, so only an entry's
  // own last line reads "success = ..." at the start of a line.
  std::size_t end = 0;
  for (const std::string_view last_line : {"\nsuccess = true\n", "\nsuccess = false\n"}) {
    if (const auto at = text.rfind(last_line); at != std::string_view::npos) end = std::max(end, at + last_line.size());
  }
  if (end == 0 || end == text.size()) return whole;
  auto before = parse_whole_log(text.substr(0, end));
  if (!before) return whole;
  static const auto logger = log::get("remote_shell");
  logger->warn("Shell audit: the last entry is torn and is left out ({})", whole.error().to_string());
  return before;
}

// The text of one entry, "[[entries]]" to its "success = ..." line.
Result<std::string> entry_text(const ShellAuditEntry& e) {
  if (e.duration_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(AppError::invalid_config(
        fmt::format("Failed to serialize shell audit log: duration {} is out of range", e.duration_ms)));
  }
  std::string out(kEntryHeader);
  out += "command = " + base::toml_string(stored_text(e.command)) + "\n";
  out += fmt::format("exit_code = {}\n", e.exit_code);
  out += fmt::format("duration_ms = {}\n", e.duration_ms);
  out += "timestamp = " + base::toml_string(base::format_rfc3339(e.timestamp, base::TimeSuffix::Z)) + "\n";
  out += fmt::format("success = {}\n", e.success);
  return out;
}

// The file's size when it ends with a whole entry, so that another may be appended to
// it; none when it is missing, holds the empty log's "entries = []" or ends torn. A
// command is stored on one line (its line breaks escaped), so only an entry's own last
// line ends in "\nsuccess = ...".
std::optional<std::uint64_t> appendable_size(const std::filesystem::path& path) {
  auto file = os::StreamFile::open_regular_itself(path);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  char tail[32];
  const std::uint64_t want = std::min<std::uint64_t>(*size, sizeof tail);
  auto got = file->read_at(*size - want, tail, want);
  if (!got || *got != want) return std::nullopt;
  const std::string_view end(tail, want);
  if (end.ends_with("\nsuccess = true\n") || end.ends_with("\nsuccess = false\n")) return *size;
  return std::nullopt;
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
  auto text = os::read_regular_file_itself(path, std::numeric_limits<std::size_t>::max());
  if (!text) return fail(text.error());
  return parse_log(*text);
}

Result<std::string> shell_audit_to_toml(const AuditLog& log) {
  if (log.entries.empty()) return std::string("entries = []\n");
  std::string out;
  for (const auto& e : log.entries) {
    auto text = entry_text(e);
    if (!text) return fail(text.error());
    if (!out.empty()) out += '\n';
    out += *text;
  }
  return out;
}

Status append_shell_audit_entry(const ShellAuditEntry& entry) {
  const auto path = shell_audit_path();
  auto text = entry_text(entry);
  if (!text) return fail(text.error());
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  // Owner-only: a command line may carry a password. The usual case: one write at the end
  // of the file, whatever it holds.
  if (const auto size = appendable_size(path); size && *size + text->size() < kShellAuditCompactBytes) {
    return os::append_file(path, "\n" + *text, os::kOwnerOnly);
  }
  // Missing, empty, torn, or grown past its bound: written again whole with the newest
  // entries that fit.
  auto log = load_shell_audit_log();
  if (!log) {
    if (log.error().kind != ErrorKind::InvalidConfig) return fail(log.error());
    set_aside(path, log.error());
    log = AuditLog{};
  }
  log->entries.push_back(entry);
  std::size_t kept = 0;
  std::size_t bytes = 0;
  for (auto it = log->entries.rbegin(); it != log->entries.rend() && kept < kMaxShellAuditEntries; ++it, ++kept) {
    auto one = entry_text(*it);
    bytes += one ? one->size() + 1 : 0;
    if (kept > 0 && bytes > kShellAuditKeptBytes) break;
  }
  log->entries.erase(log->entries.begin(), log->entries.end() - static_cast<std::ptrdiff_t>(kept));
  auto whole = shell_audit_to_toml(*log);
  if (!whole) return fail(whole.error());
  return os::write_file_atomic(path, *whole, os::kOwnerOnly);
}

Result<std::vector<ShellAuditEntry>> read_shell_audit_entries() {
  auto log = load_shell_audit_log();
  if (!log) return fail(log.error());
  auto entries = std::move(log->entries);
  // The file may hold more than the newest few hundred between two compactions.
  if (entries.size() > kMaxShellAuditEntries) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxShellAuditEntries));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ShellAuditEntry& a, const ShellAuditEntry& b) { return a.timestamp > b.timestamp; });
  return entries;
}

}  // namespace zentrix::remote_shell
