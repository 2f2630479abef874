/*
 * Decodes, checks, repairs, measures and trims UTF-8. Reading goes through one strict decoder that
 * moves a position forward by at least one byte per call, which is what ends the loops built on
 * it. A broken sequence comes back as U+FFFD, so telling it from a real U+FFFD in the text takes a
 * look at the bytes, as first_utf8_fault does.
 */
#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>

namespace zentrix::base {

namespace {

// next_code_point, also telling whether a broken sequence ran into the end of the text.
char32_t decode(std::string_view text, std::size_t& pos, bool& truncated) {
  truncated = false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms. They end in the last
  // branch with stray continuation bytes and leads above F4, each replaced as a single byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return kReplacementChar;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      truncated = i >= text.size();
      // Stops at the byte that did not fit, without consuming it, so it is read again as a new
      // start: E2 82 41 gives U+FFFD and then "A".
      pos = i;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return c;
}

}  // namespace

// The caller makes sure that pos is inside the text; the first byte is read without a check.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  bool truncated = false;
  return decode(text, pos, truncated);
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    bool truncated = false;
    // A U+FFFD properly written in the text is the three bytes EF BF BD and is no fault; any other
    // bytes that decode to it are.
    if (decode(text, pos, truncated) == kReplacementChar && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return Utf8Fault{start, truncated};
    }
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_utf8_fault(text); }

bool has_control_code_point(std::string_view text) {
  // Must come first: the loop below would see a broken sequence as U+FFFD, which is not a control
  // character.
  if (!is_valid_utf8(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_code_point(text, pos));
  return out;
}

// Expects a code point such as next_code_point gives. The limits follow the payload of one to four
// bytes: 7, 11, 16 and 21 bits. U+20AC takes three and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    // Zero or negative widths add nothing. A broken sequence is measured as the U+FFFD that would
    // replace it.
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into text, which must outlive it. Text that is all white space gives an empty
// view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next)) || first_utf8_fault(text.substr(begin, next - begin))) break;
    begin = next;
  }
  std::size_t end = begin;  // the end of the last code point that is not white space
  // Goes forward to the end, because code points are decoded from their first byte. White space
  // leaves end where it is until something else follows: " a b " has begin 1 and end 4, which
  // keeps the inner space.
  for (std::size_t pos = begin; pos < text.size();) {
    std::size_t next = pos;
    const char32_t c = next_code_point(text, next);
    if (!is_white_space(c) || first_utf8_fault(text.substr(pos, next - pos))) end = next;
    pos = next;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zentrix::base
