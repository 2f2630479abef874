#pragma once

// Writes TOML in the one layout our files use: root values first, then tables in
// order, each header preceded by one empty line, no comments. Texts with a backslash
// (Windows-style paths) become literal strings so they read back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace zentrix::base {

class TomlWriter {
 public:
  void text(std::string_view key, std::string_view value);
  void optional_text(std::string_view key, const std::optional<std::string>& value);
  void boolean(std::string_view key, bool value);
  void integer(std::string_view key, std::int64_t value);
  // Unsigned values above the largest TOML integer make finish() fail.
  void unsigned_int(std::string_view key, std::uint64_t value);
  void optional_unsigned(std::string_view key, const std::optional<std::uint64_t>& value);
  void text_list(std::string_view key, const std::vector<std::string>& values);
  // Starts a table; `path` is its dotted parts, each written as a bare or quoted key.
  void table(const std::vector<std::string>& path);

  // The document, or the reason it cannot be written.
  [[nodiscard]] TextResult<std::string> finish() const;

 private:
  void line(std::string_view key, const std::string& value);
  std::string out_;
  std::string error_;
};

// A text in its TOML form (basic, literal, or multi-line).
std::string toml_string(std::string_view value);
// A key, bare when it can be.
std::string toml_key(std::string_view key);

}  // namespace zentrix::base
