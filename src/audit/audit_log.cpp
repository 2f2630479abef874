#include "audit/audit_log.h"

#include <utf8proc.h>

#include <cstdint>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"

namespace zentrix::audit {

namespace {

// Set, valid UTF-8, and returned as is (possibly empty); nullopt otherwise.
std::optional<std::string> env_text(const char* name) {
  auto v = os::env_value(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

utf8proc_category_t category_of(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// Characters that attach to the one before them (combining marks, variation selectors, ZWNJ).
// The grapheme-break class "Extend" is exactly these plus the five skin-tone modifiers, which
// are visible characters of their own.
bool attaches_to_previous(char32_t c) {
  const bool emoji_modifier = c >= 0x1F3FB && c <= 0x1F3FF;
  return !emoji_modifier &&
         utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

// Characters a reader cannot see or that attach to their neighbour: shown by code point.
bool needs_code_point_escape(char32_t c) {
  if (attaches_to_previous(c)) return true;
  switch (category_of(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return c != U' ';
    default:
      return false;
  }
}

// "\u{hex}" at the start of `s` (after the backslash): the code point and the length used.
std::optional<std::pair<char32_t, std::size_t>> code_point_escape(std::string_view s) {
  if (s.size() < 4 || s[0] != 'u' || s[1] != '{') return std::nullopt;
  const auto close = s.find('}', 2);
  if (close == std::string_view::npos || close == 2 || close > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 2; i < close; ++i) {
    const char h = s[i];
    int digit = 0;
    if (h >= '0' && h <= '9') digit = h - '0';
    else if (h >= 'a' && h <= 'f') digit = h - 'a' + 10;
    else if (h >= 'A' && h <= 'F') digit = h - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{static_cast<char32_t>(value), close + 1};
}

constexpr char32_t kArrowChar = U'\u2192';

void append_code_point_escape(std::string& out, char32_t c) {
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

// The key in lower case with everything but letters and digits dropped, so that
// apiKey, API-KEY and api_key read alike.
std::string folded_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

}  // namespace

std::string mask_audit_value(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  const std::string folded = folded_key(key);
  for (std::string_view word : {"password", "apikey", "secret", "token", "privatekey"}) {
    if (folded.find(word) != std::string::npos) return std::string(kMask);
  }
  return std::string(value);
}

std::string escape_audit_column(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::next_code_point(text, pos);  // invalid bytes read as U+FFFD
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    const auto type = category_of(c);
    if (type == UTF8PROC_CATEGORY_CC || type == UTF8PROC_CATEGORY_ZL || type == UTF8PROC_CATEGORY_ZP) {
      append_code_point_escape(out, c);
    } else {
      base::append_utf8(out, c);
    }
  }
  return out;
}

std::string unescape_audit_column(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[i + 1]) {
      case '\\': out += '\\'; ++i; continue;
      case 't': out += '\t'; ++i; continue;
      case 'n': out += '\n'; ++i; continue;
      case 'r': out += '\r'; ++i; continue;
      default: break;
    }
    if (auto cp = code_point_escape(text.substr(i + 1))) {
      base::append_utf8(out, cp->first);
      i += cp->second;
      continue;
    }
    out += '\\';  // lines written before columns were escaped keep their backslashes
  }
  return out;
}

std::string quote_audit_value(std::string_view value) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const char32_t c = base::next_code_point(value, pos);  // invalid bytes read as U+FFFD
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // The arrow is escaped too, so that " → " only ever stands between the two values.
    if (c == kArrowChar || needs_code_point_escape(c)) {
      append_code_point_escape(out, c);
    } else {
      base::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string unquote_audit_value(std::string_view quoted) {
  std::string_view inner = quoted;
  const std::string_view trimmed = base::trim(quoted);
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    inner = trimmed.substr(1, trimmed.size() - 2);
  }
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 == inner.size()) break;  // a lone trailing backslash is dropped
    const char next = inner[i + 1];
    switch (next) {
      case 'n': out += '\n'; ++i; continue;
      case 'r': out += '\r'; ++i; continue;
      case 't': out += '\t'; ++i; continue;
      case '0': out += '\0'; ++i; continue;
      default: break;
    }
    if (auto cp = code_point_escape(inner.substr(i + 1))) {
      base::append_utf8(out, cp->first);
      i += cp->second;
      continue;
    }
    out += next;
    ++i;
  }
  return out;
}

std::string audit_actor() {
  if (auto sudo = env_text("SUDO_USER"); sudo && !sudo->empty()) return *sudo + "(sudo)";
  if (auto user = env_text("USER")) return user->empty() ? "zentrix" : *user;
  if (auto name = env_text("USERNAME"); name && !name->empty()) return *name;
  return "zentrix";
}

std::string local_rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
}

std::string format_audit_line(const AuditEntry& e) {
  return fmt::format("{}\t{}\t{}\t{}\t{} \u2192 {}\tby={}\tbackup={}", escape_audit_column(e.at),
                     escape_audit_column(e.source), escape_audit_column(e.target), escape_audit_column(e.key),
                     quote_audit_value(e.old_value), quote_audit_value(e.new_value), escape_audit_column(e.actor),
                     escape_audit_column(e.backup));
}

namespace {

bool ends_mid_line(const std::filesystem::path& path) {
  auto file = os::StreamFile::open_regular_itself(path);
  if (!file) return false;
  auto size = file->size();
  if (!size || *size == 0) return false;
  char last = '\n';
  auto got = file->read_at(*size - 1, &last, 1);
  return got && *got == 1 && last != '\n';
}

}  // namespace

void append_audit_entry(std::string_view source, std::string_view target, std::string_view key,
                        std::string_view old_value, std::string_view new_value,
                        const std::optional<std::filesystem::path>& backup) {
  const AuditEntry entry{
      .at = local_rfc3339(std::time(nullptr)),
      .source = std::string(source),
      .target = std::string(target),
      .key = std::string(key),
      .old_value = mask_audit_value(key, old_value),
      .new_value = mask_audit_value(key, new_value),
      .actor = audit_actor(),
      .backup = backup ? backup->string() : std::string(),
  };
  // A line cut short by a crash has no line feed, and this entry would be glued to it and
  // lost with it: it starts on a line of its own.
  const std::string lead = ends_mid_line(audit_log_path()) ? "\n" : "";
  // Owner-only: a value under a key the mask does not recognise may still be a secret.
  if (auto st = os::append_file(audit_log_path(), lead + format_audit_line(entry) + "\n", os::kOwnerOnly); !st) {
    static const auto logger = log::get("audit");
    logger->warn("Audit: could not write audit.log: {}", st.error().message);
  }
}

std::filesystem::path audit_log_path() { return config::base_dir() / "audit.log"; }
std::filesystem::path rotated_audit_log_path() { return config::base_dir() / "audit.log.1"; }
std::filesystem::path audit_offset_path() { return config::base_dir() / "audit.cloud-offset"; }

}  // namespace zentrix::audit
