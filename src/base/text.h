#pragma once

// Small ASCII text helpers shared by every module. Byte-wise on purpose: the texts they
// see (header names, states printed by tools, setting keys, hash digests) are ASCII, and a
// locale must never change how a program name or a key compares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::base {

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// The text without leading and trailing ASCII white space.
[[nodiscard]] std::string_view trim(std::string_view text);
// The text with A-Z turned into a-z; every other byte is kept.
[[nodiscard]] std::string lower(std::string_view text);
// The lines of a text split at line feeds; a final line feed adds no empty line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Whether the text holds a C0 control character (a line break, tab, escape...) or DEL:
// such a byte would end a line of a file or be acted on by a terminal.
[[nodiscard]] bool has_control_char(std::string_view text);
// Outside text as a terminal may show it: each C0 control character, DEL and each C1
// control character (U+0080..U+009F, which some terminals act on too) becomes U+FFFD.
[[nodiscard]] std::string printable(std::string_view text);
// `text` ended as a sentence: a "." added unless it already ends with ".", "!" or "?", so
// that a message built around another message's text never ends with "..".
[[nodiscard]] std::string as_sentence(std::string_view text);
// Outside text for a log line: a backslash, each C0 control character and DEL are written
// as escapes ("\\", "\n", "\r", "\t", "\x1b"), and each C1 control character as
// "\u{9b}", so that a value from the cloud or the page cannot forge log lines or send a
// terminal raw bytes.
[[nodiscard]] std::string escape_controls(std::string_view text);

// An unsigned decimal number as people write one in a setting or a crontab: digits only,
// an optional leading "+", within 32 bits. Nothing else (no spaces, no sign "-").
[[nodiscard]] std::optional<std::uint32_t> parse_unsigned_decimal(std::string_view text);

}  // namespace zentrix::base
