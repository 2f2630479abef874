/*
 * Byte-wise helpers that trim, split, compare and parse short texts, and that make outside text
 * fit for a terminal or a log line. They keep no state and ignore the locale. trim and split_lines
 * return views into the caller's text, which must outlive them; the other text results are new
 * strings.
 */
#include "base/text.h"

namespace zentrix::base {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and the last kept byte is 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint32_t> parse_unsigned_decimal(std::string_view text) {
  // Only one sign is taken: "++5" fails at the second "+", and "+" alone fails as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value stays within 32 bits before the next multiplication and
    // the 64-bit sum cannot overflow, however long the text.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "a\n\nb\n" gives "a", "" and "b". A carriage return before the line feed stays on the line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool has_control_char(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

namespace {

// A C1 control character (U+0080..U+009F) is two bytes in UTF-8: 0xC2, then 0x80..0x9F.
bool c1_control_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::string printable(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) {
      out += kReplacement;
    } else if (c1_control_at(text, i)) {
      out += kReplacement;
      // Skips the pair's second byte, so one character gives one replacement.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    // Doubling the backslash keeps a literal "\n" in the input distinct from an escaped line feed.
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (c1_control_at(text, i)) {
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u{";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

std::string as_sentence(std::string_view text) {
  std::string out(text);
  // Empty text becomes ".".
  if (out.empty() || (out.back() != '.' && out.back() != '!' && out.back() != '?')) out += '.';
  return out;
}

}  // namespace zentrix::base
