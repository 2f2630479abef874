// Values and columns written into audit.log and read back by its cloud copy.

#include <string_view>

#include "audit/audit_log.h"
#include "audit/cloud_copy.h"
#include "base/utf8.h"
#include "fuzz/fuzz_target.h"

ZENTRIX_FUZZ_TARGET(audit_values) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix;
  // Quoting loses nothing but invalid bytes, and never yields a tab or a line break.
  const std::string quoted = audit::quote_audit_value(text);
  if (quoted.find_first_of("\t\n\r") != std::string::npos) __builtin_trap();
  if (audit::unquote_audit_value(quoted) != base::to_valid_utf8(text)) __builtin_trap();
  (void)audit::unquote_audit_value(text);
  // Free-text columns likewise, and a line with the text in every column reads back whole.
  const std::string column = audit::escape_audit_column(text);
  for (unsigned char c : column) {
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  const std::string valid = base::to_valid_utf8(text);
  if (audit::unescape_audit_column(column) != valid) __builtin_trap();
  const audit::AuditEntry entry{valid, valid, valid, valid, valid, valid, valid, valid};
  const auto fields = audit::parse_audit_line(audit::format_audit_line(entry));
  if (!fields || *fields != audit::AuditLineFields{valid, valid, valid, valid, valid, valid, valid, valid}) {
    __builtin_trap();
  }
  (void)audit::parse_audit_line(valid);
  return 0;
}
