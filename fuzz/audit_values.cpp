// Values written into audit.log and read back by its cloud copy.

#include <string_view>

#include "audit/audit_log.h"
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
  return 0;
}
