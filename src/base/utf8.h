#pragma once

// UTF-8 for texts that come from outside (child output, environment variables, log
// lines): checking, lossy decoding and encoding of single code points.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentrix::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point that starts at `pos`, advancing `pos` past it. An invalid sequence
// gives U+FFFD and advances past its longest valid-looking start (at least one byte),
// so that each broken sequence is replaced by exactly one U+FFFD.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// Terminal columns a text takes: wide (East Asian) characters two, combining marks none.
[[nodiscard]] std::size_t display_width(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Where a text stops being UTF-8: the byte offset of the first broken sequence, and whether
// that sequence is only cut short by the end of the text (a read that stopped too early).
struct Utf8Fault {
  std::size_t offset = 0;
  bool truncated = false;
};
[[nodiscard]] std::optional<Utf8Fault> first_utf8_fault(std::string_view text);
// The text with each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// Whether a setting's text holds a control character: C0 (line breaks, tab, escape...),
// DEL, C1 (U+0080..U+009F), the line and paragraph separators U+2028 and U+2029 (which
// some readers end a line at), or a broken sequence. Such a text would split or steer a
// line of a generated file, a log or a terminal.
[[nodiscard]] bool has_control_code_point(std::string_view text);

// Whether the code point has Unicode's White_Space property (ASCII blanks, NEL, NBSP,
// the typographic spaces, the line and paragraph separators, the ideographic space).
[[nodiscard]] bool is_white_space(char32_t c);
// The text without leading and trailing Unicode white space; a broken sequence is no
// white space and stays.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace zentrix::base
