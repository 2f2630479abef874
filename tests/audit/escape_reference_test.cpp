// The audit log decides what to show by code point from utf8proc's tables; ICU's character
// properties say what readers cannot see, so every code point is checked against them.

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit/audit_log.h"
#include "base/utf8.h"

namespace zentrix::audit {
namespace {

bool reference_hides(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

bool reference_breaks_column(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

TEST(AuditEscapeReference, EveryCodePointAsTheUnicodeProperties) {
  std::vector<std::string> differ;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable
    std::string text;
    base::append_utf8(text, c);
    const std::string escape = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    // Characters with an escape of their own letter, and the arrow that separates the values.
    const bool own_letter = c == '\\' || c == '"' || c == '\t' || c == '\r' || c == '\n' || c == 0;
    if (!own_letter && c != U'\u2192') {
      const bool escaped = quote_audit_value(text) == "\"" + escape + "\"";
      if (escaped != reference_hides(static_cast<UChar32>(c))) differ.push_back(fmt::format("value U+{:04X}", +c));
    }
    if (c != '\\' && c != '\t' && c != '\r' && c != '\n') {
      const bool escaped = escape_audit_column(text) == escape;
      if (escaped != reference_breaks_column(static_cast<UChar32>(c))) {
        differ.push_back(fmt::format("column U+{:04X}", +c));
      }
    }
  }
  EXPECT_TRUE(differ.empty()) << differ.size() << " differ, first: " << differ.front();
}

}  // namespace
}  // namespace zentrix::audit
