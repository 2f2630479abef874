/*
 * Reads the text of a .env file into values, and fills the placeholders in them by Compose's
 * rules. read_dotenv goes through the text once, statement by statement, and hands each value that
 * isn't single-quoted to interpolate_compose_value, together with the names known so far. Order
 * therefore matters: a placeholder sees outside variables and earlier statements, not later ones.
 * A malformed statement refuses the whole file, while a value whose placeholders can't be resolved
 * only puts its name in left_out, and later values that need that name fail in turn.
 */
#include "config/dotenv.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace zentrix::config {

namespace {

// The outermost placeholder counts as 1, so 16 levels pass and the 17th makes the value
// unreadable.
constexpr int kMaxNesting = 16;

bool is_variable_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_variable_char(char c) { return is_variable_start(c) || (c >= '0' && c <= '9'); }

// A blank within a line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// What a .env name may hold: letters, digits, "_", ".", "-", "[" and "]" (any byte of a
// multi-byte character counts as a letter).
bool is_dotenv_name_char(char c) {
  // Where char is signed, bytes from 0x80 up are negative, so without the cast the comparison
  // would never hold.
  return is_variable_char(c) || c == '.' || c == '-' || c == '[' || c == ']' || static_cast<unsigned char>(c) >= 0x80;
}

// Two bytes are enough because the one caller passes at most 255: 233 (0xE9) becomes 0xC3 0xA9.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The escapes a double-quoted value reads, after its escaped quotes were taken; any other
// backslash stays as written. "\$" becomes "$$", which interpolation reads as one "$".
std::string expand_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    // The two lists pair up by position, so an escape added to one needs its character at the same
    // place in the other.
    constexpr std::string_view kFrom = "abfnrtv\"\\";
    constexpr std::string_view kTo = "\a\b\f\n\r\t\v\"\\";
    if (const auto at = kFrom.find(next); at != std::string_view::npos) {
      out += kTo[at];
      ++i;
    } else if (next == '$') {
      out += "$$";
      ++i;
    } else if (next == '0') {
      // "\0" with up to three digits; it reads only with exactly three octal digits.
      std::size_t digits = 0;
      while (digits < 3 && i + 2 + digits < text.size() && text[i + 2 + digits] >= '0' && text[i + 2 + digits] <= '9') {
        ++digits;
      }
      const std::string_view octal = text.substr(i + 2, digits);
      // A first digit of at most 3 keeps the code within 255. "\0101" gives 64 + 0 + 1 = 65, "A",
      // while "\0400" and "\018" stay as written.
      const bool reads = digits == 3 && std::all_of(octal.begin(), octal.end(), [](char c) { return c <= '7'; }) &&
                         octal[0] <= '3';
      if (reads) {
        append_utf8(out, static_cast<unsigned>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
      } else {
        out += text.substr(i, 2 + digits);
      }
      // Together with the loop's own step this passes the backslash, the zero and the digits.
      i += 1 + digits;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

DotEnv read_dotenv(std::string_view text, const EnvValues& outside) {
  DotEnv env;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Names are looked up outside the file first.
  EnvValues scope = outside;
  std::set<std::string, std::less<>> left_out;  // env.left_out, to look names up in
  // A left-out name counts as unknown only if the outside doesn't define it, since the outside
  // value would win anyway.
  const auto unknown = [&](std::string_view name) {
    return left_out.contains(name) && !outside.contains(std::string(name));
  };
  const auto refuse = [&](std::size_t line, std::string why) {
    env.values.clear();
    env.left_out.clear();
    // The names read so far stay: the rule on what an env file may set looks at them.
    env.problem = fmt::format("line {}: {}", line, why);
    return env;
  };
  std::size_t line = 1;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && is_blank(text[i])) ++i;
  };
  while (true) {
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\n')) {
      if (text[i] == '\n') ++line;
      ++i;
    }
    if (i >= text.size()) break;
    if (text[i] == '#') {
      // Stops on the newline, not after it, so that the loop above counts the line.
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    // The blank after the word is required: "exported=1" and "export=1" remain ordinary names.
    if (text.substr(i).starts_with("export") && i + 6 < text.size() && is_blank(text[i + 6])) {
      i += 6;
      skip_blanks();
    }
    // A quoted value may run over several lines; the name is reported at the line where its
    // statement begins.
    const std::size_t statement_line = line;
    std::size_t end = i;
    while (end < text.size() && text[end] != '=' && text[end] != ':' && text[end] != '\n') {
      if (!is_blank(text[end]) && !is_dotenv_name_char(text[end])) {
        return refuse(line, fmt::format("a variable's name holds '{}'", text[end] == '\0' ? std::string("\\0")
                                                                                          : std::string(1, text[end])));
      }
      ++end;
    }
    std::string_view name = text.substr(i, end - i);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    // Blanks before the separator were trimmed, so "A =1" passes and "A B=1" is refused.
    if (std::any_of(name.begin(), name.end(), is_blank)) return refuse(line, "a variable's name holds a blank");
    const std::string key(name);
    if (end >= text.size() || text[end] == '\n') {
      // A name alone takes its value from outside the file.
      if (const auto found = outside.find(key); !key.empty() && found != outside.end()) {
        env.values[key] = found->second;
        env.names.emplace_back(statement_line, key);
      }
      i = end;
      continue;
    }
    // Only "=x" or ":x" gets here; an empty name without a separator was passed over above.
    if (key.empty()) return refuse(line, "a value without a name");
    i = end + 1;
    skip_blanks();

    std::optional<std::string> value;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i];
      std::string raw;
      bool escaped = false;
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') ++line;
        if (escaped) {
          escaped = false;
          // An escaped quote loses its backslash; any other escaped character keeps it.
          if (c != quote) raw += '\\';
          raw += c;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == quote) {
          closed = true;
          // Reading resumes right behind the closing quote, so a comment after the value is
          // skipped by the main loop.
          ++i;
          break;
        } else {
          raw += c;
        }
      }
      if (!closed) return refuse(statement_line, "unterminated quoted value");
      // Single-quoted text is taken without interpolation. Escapes are expanded before
      // placeholders are filled, so backslashes inside a substituted value stay untouched.
      value = quote == '"' ? interpolate_compose_value(expand_escapes(raw), scope, unknown) : std::optional(raw);
    } else {
      const std::size_t line_end = std::min(text.find('\n', i), text.size());
      std::string_view raw = text.substr(i, line_end - i);
      // The "#" needs a space before it: "a#b" is kept whole, "a #b" gives "a".
      if (const auto comment = raw.find(" #"); comment != std::string_view::npos) raw = raw.substr(0, comment);
      while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
      value = interpolate_compose_value(raw, scope, unknown);
      i = line_end;
    }
    env.names.emplace_back(statement_line, key);
    // The last statement for a name decides. The old mark goes only after the new value was
    // interpolated, so a value that refers to its own left-out name still fails.
    if (left_out.erase(key) > 0) std::erase(env.left_out, key);
    if (!value) {
      // An earlier value goes too: after "A=1" and an unreadable second A, the file gives no A.
      // The scope may still hold the 1, but the unknown check hides it.
      env.values.erase(key);
      env.left_out.push_back(key);
      left_out.insert(key);
      continue;
    }
    env.values[key] = *value;
    // With A=1 outside, "A=2" then "B=$A" stores A as 2 but B as 1.
    if (!outside.contains(key)) scope[key] = std::move(*value);
  }
  return env;
}

// An empty result means that the value can't be resolved; no partly filled text is returned.
std::optional<std::string> interpolate_compose_value(std::string_view value, const EnvValues& variables,
                                                     const std::function<bool(std::string_view)>& unknown) {
  const auto find = [&](std::string_view name) {
    return unknown && unknown(name) ? variables.end() : variables.find(std::string(name));
  };
  const auto known = [&](std::string_view name) { return !(unknown && unknown(name)); };
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '$') {
      out += value[i++];
      continue;
    }
    if (i + 1 >= value.size()) return std::nullopt;
    const char next = value[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (is_variable_start(next)) {
      std::size_t end = i + 1;
      while (end < value.size() && is_variable_char(value[end])) ++end;
      const auto found = find(value.substr(i + 1, end - i - 1));
      // An unset name without a default fails the value instead of turning into empty text.
      if (found == variables.end()) return std::nullopt;
      out += found->second;
      i = end;
      continue;
    }
    if (next != '{') return std::nullopt;
    // The closing brace of this placeholder; a default may hold placeholders of its own, up
    // to a depth no real file needs (each level is read again by the level above it).
    std::size_t close = i + 2;
    int depth = 1;
    // In "${A:-${B}}" the depth rises to 2 at the inner opening, the first brace brings it back to
    // 1, and the second ends the placeholder.
    for (; close < value.size(); ++close) {
      if (value[close] == '$' && close + 1 < value.size() && value[close + 1] == '{') {
        if (++depth > kMaxNesting) return std::nullopt;
        ++close;
      } else if (value[close] == '}' && --depth == 0) {
        break;
      }
    }
    if (close >= value.size()) return std::nullopt;
    const std::string_view body = value.substr(i + 2, close - i - 2);
    std::size_t name_end = 0;
    if (body.empty() || !is_variable_start(body.front())) return std::nullopt;
    while (name_end < body.size() && is_variable_char(body[name_end])) ++name_end;
    const std::string_view name = body.substr(0, name_end);
    // A variable whose value could not be read decides nothing, not even whether a default applies.
    if (!known(name)) return std::nullopt;
    const auto found = find(name);
    const bool set = found != variables.end();
    // The operators with a colon ask for a non-empty value, those without only for a set one: with
    // A empty, "${A:-x}" gives "x" and "${A-x}" gives empty text.
    const bool filled = set && !found->second.empty();
    const std::string_view op = body.substr(name_end);
    // Runs only when a branch needs it, so with A=1 "${A:-${B}}" gives 1 even if B is unset.
    auto alternative = [&](std::size_t skip) { return interpolate_compose_value(op.substr(skip), variables, unknown); };
    std::optional<std::string> piece;
    if (op.empty()) {
      if (set) piece = found->second;
    } else if (op.starts_with(":-")) {
      piece = filled ? std::optional(found->second) : alternative(2);
    } else if (op.starts_with('-')) {
      piece = set ? std::optional(found->second) : alternative(1);
    } else if (op.starts_with(":?")) {
      // The message after "?" is not used; a missing value just leaves the piece empty.
      if (filled) piece = found->second;
    } else if (op.starts_with('?')) {
      if (set) piece = found->second;
    } else if (op.starts_with(":+")) {
      // Here a missing variable is no failure and gives empty text.
      piece = filled ? alternative(2) : std::optional<std::string>("");
    } else if (op.starts_with('+')) {
      piece = set ? alternative(1) : std::optional<std::string>("");
    }
    // Also catches text after the name that starts with none of the operators, as in "${A.b}".
    if (!piece) return std::nullopt;
    // Added as it is and not scanned again: a "$" that came from a variable's value stays a plain
    // character.
    out += *piece;
    i = close + 1;
  }
  return out;
}

}  // namespace zentrix::config
