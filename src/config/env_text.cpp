#include "config/env_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "config/dotenv.h"

namespace zentrix::config {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::lower(a) == base::lower(b);
}

// A name's own characters, as the compose tool's reader takes them in a name.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Without what stands around a name: blanks of any kind (the compose tool's reader takes
// Unicode blanks as blanks too), quotes, a byte order mark, control characters.
std::string_view bare(std::string_view name) {
  while (!name.empty() && !is_name_char(name.front())) name.remove_prefix(1);
  while (!name.empty() && !is_name_char(name.back())) name.remove_suffix(1);
  return name;
}

std::string refused_name_problem(std::size_t line, std::string_view name) {
  return fmt::format("line {}: {} changes what the JVM or the dynamic loader runs; it is not taken in an env file", line,
                     base::printable(name));
}

}  // namespace

std::optional<std::string_view> env_line_name(std::string_view line) {
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  line = base::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::string_view name = bare(line.substr(0, line.find_first_of("=:")));
  constexpr std::string_view kExport = "export";
  if (name.size() > kExport.size() && same_letters(name.substr(0, kExport.size()), kExport) &&
      !is_name_char(name[kExport.size()])) {
    name = bare(name.substr(kExport.size()));
  }
  return name;
}

bool is_refused_env_name(std::string_view name) {
  name = bare(name);
  if (name.size() >= kRefusedEnvPrefix.size() && same_letters(name.substr(0, kRefusedEnvPrefix.size()), kRefusedEnvPrefix)) {
    return true;
  }
  return std::any_of(std::begin(kRefusedEnvNames), std::end(kRefusedEnvNames),
                     [&](std::string_view refused) { return same_letters(name, refused); });
}

std::optional<std::string> env_text_problem(std::string_view text) {
  const std::string_view whole = text;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      // "\r\n" ends one line.
      const bool pair = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      text.remove_prefix(end + (pair ? 2 : 1));
    }
    const auto name = env_line_name(line);
    if (name && is_refused_env_name(*name)) return refused_name_problem(number, *name);
  }
  // The compose tool reads statements, not lines: a value in quotes may span lines, and
  // another statement may follow its closing quote.
  for (const auto& [line, name] : read_dotenv(whole, {}).names) {
    if (is_refused_env_name(name)) return refused_name_problem(line, name);
  }
  return std::nullopt;
}

std::string env_value_text(std::string_view value) {
  // A "$" unquoted would be a placeholder to the compose tool.
  const bool plain = base::trim(value) == value && value.find_first_of("#$") == std::string_view::npos &&
                     (value.empty() || (value.front() != '\'' && value.front() != '"'));
  if (plain) return std::string(value);
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string env_value_from_text(std::string_view text) {
  text = base::trim(text);
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::string(text);
  const char quote = text.front();
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) return out;
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == quote || text[i + 1] == '\\')) {
      out += text[++i];
      continue;
    }
    out += c;
  }
  // No closing quote: the text as it stands.
  return std::string(text);
}

}  // namespace zentrix::config
