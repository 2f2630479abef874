/*
 * Builds a TOML document by appending complete lines to one buffer. Call order is the document's
 * order: lines after a table header belong to that table, so root values must come before the
 * first one. Keys and texts each get the plainest quoting that can hold them. The first number
 * TOML cannot hold is remembered, and finish() then returns that error in place of the document.
 */
#include "base/toml_writer.h"

#include <fmt/format.h>

#include <cctype>

namespace zentrix::base {

namespace {

// A line break counts as a control character here, so a text with one is never written as a
// literal string. Tab is the one control character TOML allows there.
bool has_control_other_than_tab(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Only the line feed depends on multiline, where it stays a real line break. Quotes are escaped in
// both forms, so three in a row cannot end a multi-line string early.
void escape_into(std::string& out, char c, bool multiline) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += multiline ? "\n" : "\\n"; return;
    default:
      if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
  }
}

// A literal string keeps Windows-style paths readable; it cannot hold a quote or a
// line break.
bool fits_literal(std::string_view value) {
  return value.find('\\') != std::string_view::npos && value.find('\'') == std::string_view::npos &&
         !has_control_other_than_tab(value);
}

std::string basic_string(std::string_view value, bool multiline) {
  // TOML drops a line break directly after the opening quotes, so this one is not part of the
  // value, and a value that starts with its own line break keeps it.
  std::string out = multiline ? "\"\"\"\n" : "\"";
  for (char c : value) escape_into(out, c, multiline);
  out += multiline ? "\"\"\"" : "\"";
  return out;
}

}  // namespace

std::string toml_string(std::string_view value) {
  if (fits_literal(value)) return "'" + std::string(value) + "'";
  // Reached by texts with both a backslash and a single quote, such as C:\it's, which becomes
  // '''C:\it's'''. A quote at the end would run into the closing three, so that case goes to the
  // escaped form.
  if (value.find('\\') != std::string_view::npos && !has_control_other_than_tab(value)) {
    if (value.find("'''") == std::string_view::npos && !value.ends_with('\'')) {
      return "'''" + std::string(value) + "'''";
    }
  }
  return basic_string(value, value.find('\n') != std::string_view::npos);
}

std::string toml_key(std::string_view key) {
  // An empty key must be quoted, and so must one with a dot, which TOML would otherwise read as a
  // path of two keys.
  bool bare = !key.empty();
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) bare = false;
  }
  if (bare) return std::string(key);
  // Keys have no multi-line form: anything a literal cannot hold goes escaped.
  return fits_literal(key) ? "'" + std::string(key) + "'" : basic_string(key, false);
}

// The key is quoted here, but value must already be finished TOML.
void TomlWriter::line(std::string_view key, const std::string& value) {
  out_ += toml_key(key);
  out_ += " = ";
  out_ += value;
  out_ += '\n';
}

void TomlWriter::text(std::string_view key, std::string_view value) { line(key, toml_string(value)); }

void TomlWriter::optional_text(std::string_view key, const std::optional<std::string>& value) {
  // TOML has no null, so an absent value leaves out the whole line.
  if (value) text(key, *value);
}

void TomlWriter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

void TomlWriter::integer(std::string_view key, std::int64_t value) { line(key, std::to_string(value)); }

void TomlWriter::unsigned_int(std::string_view key, std::uint64_t value) {
  // TOML integers are signed 64-bit. The line is left out and only the first error is kept; later
  // calls still append.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    if (error_.empty()) error_ = fmt::format("out-of-range value for `{}`: {} does not fit a TOML integer", key, value);
    return;
  }
  line(key, std::to_string(value));
}

void TomlWriter::optional_unsigned(std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) unsigned_int(key, *value);
}

void TomlWriter::text_list(std::string_view key, const std::vector<std::string>& values) {
  if (values.size() <= 1) {
    line(key, values.empty() ? "[]" : "[" + toml_string(values[0]) + "]");
    return;
  }
  // Two or more entries go one per line; TOML allows the comma after the last.
  std::string v = "[\n";
  for (const auto& s : values) v += "    " + toml_string(s) + ",\n";
  v += "]";
  line(key, v);
}

// Each part is quoted by itself, so {"a", "b.c"} gives [a."b.c"] and only the joining dots
// separate levels.
void TomlWriter::table(const std::vector<std::string>& path) {
  out_ += "\n[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out_ += '.';
    out_ += toml_key(path[i]);
  }
  out_ += "]\n";
}

TextResult<std::string> TomlWriter::finish() const {
  if (!error_.empty()) return std::unexpected(error_);
  return out_;
}

}  // namespace zentrix::base
