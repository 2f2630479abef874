#pragma once

// A compose project's .env file read as the compose tool reads it, and the tool's
// interpolation of one value. Statements, not lines: a value in quotes may span lines, and
// another statement may follow a closing quote on the same line.
//   - blank lines and lines starting with "#" are passed over; "export " before a name is too
//   - NAME=value or NAME: value; a name alone takes the variable from outside when it is set
//   - unquoted: up to the line's end, cut at " #" (a space before it), trailing blanks off;
//     interpolated
//   - '...': as written, but "\'" is a quote (any other backslash stays)
//   - "...": "\"" is a quote; \\ \n \r \t \a \b \f \v \$ and \0ooo are read; interpolated
// Interpolation looks a name up outside the file first (this process's environment, as the
// tool does), then in the file's earlier statements.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrix::config {

using EnvValues = std::map<std::string, std::string>;

// Passed over at the start of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct DotEnv {
  EnvValues values;
  // Names whose value does not resolve (a variable that is not set, a placeholder that does
  // not parse), in the file's order: not in `values`, never taken as empty.
  std::vector<std::string> left_out;
  // Every name a statement sets, with the line it starts on, in the file's order, as far as
  // the file reads.
  std::vector<std::pair<std::size_t, std::string>> names;
  // Why the file does not read ("line 3: unterminated quoted value"): the tool refuses it,
  // and nothing of it is taken.
  std::optional<std::string> problem;
};

[[nodiscard]] DotEnv read_dotenv(std::string_view text, const EnvValues& outside);

// Compose's interpolation of one value: ${VAR}, ${VAR:-default}, ${VAR-default},
// ${VAR:?message}, ${VAR?message}, ${VAR:+other}, ${VAR+other}, $VAR and $$ (a "$").
// Nullopt when a variable it needs is not set (compose would put an empty text there), is
// one `unknown` names (its value could not be read) or the placeholder does not parse.
[[nodiscard]] std::optional<std::string> interpolate_compose_value(
    std::string_view value, const EnvValues& variables,
    const std::function<bool(std::string_view)>& unknown = {});

}  // namespace zentrix::config
