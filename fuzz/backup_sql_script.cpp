// SQL files of a backup archive cut into statements: whatever the pieces they arrive in.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/sql_script.h"
#include "fuzz/fuzz_target.h"

namespace {

// Everything one run of the splitter yields. The defaulted comparison covers statements, their
// line numbers and the error text, so two runs match only if they also fail alike, after the same
// statements.
struct Split {
  std::vector<std::pair<std::string, std::uint64_t>> statements;
  std::optional<std::string> error;
  bool operator==(const Split&) const = default;
};

// Feeds the text in pieces of `step` bytes, which must not be 0 or the loop would never advance.
// The first error ends the run, and `finish` is called only after clean feeds.
Split split(std::string_view text, std::size_t step, bool escapes) {
  zentrix::backup::SqlScriptSplitter splitter(256);
  splitter.set_backslash_escapes(escapes);
  Split out;
  const auto keep = [&](std::string_view statement, std::uint64_t line) -> zentrix::Status {
    out.statements.emplace_back(std::string(statement), line);
    return {};
  };
  for (std::size_t at = 0; at < text.size() && !out.error; at += step) {
    if (auto fed = splitter.feed(text.substr(at, step), keep); !fed) out.error = fed.error().message;
  }
  if (!out.error) {
    if (auto done = splitter.finish(keep); !done) out.error = done.error().message;
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

ZENTRIX_FUZZ_TARGET(backup_sql_script) {
  if (size == 0) return 0;
  // One byte sets both knobs: 0x80 is 128, so 128 % 13 = 11 gives a step of 12, and its top bit
  // turns escapes off.
  const std::size_t step = 1 + data[0] % 13;
  const bool escapes = (data[0] & 0x80) == 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The extra 1 keeps the step above 0 for an empty text and takes any other in a single feed.
  const Split whole = split(text, text.size() + 1, escapes);
  // The pieces a file is read in never change what is sent.
  if (split(text, step, escapes) != whole) __builtin_trap();
  const auto lines = 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  std::uint64_t last_line = 1;
  for (const auto& [statement, line] : whole.statements) {
    // 256 is the limit given to the splitter in `split`; the two must change together.
    if (statement.empty() || statement.size() > 256 || blank(statement.front()) || blank(statement.back())) {
      __builtin_trap();
    }
    // Equal lines are fine, since two statements may share one.
    if (line < last_line || line > lines) __builtin_trap();
    last_line = line;
  }
  return 0;
}
