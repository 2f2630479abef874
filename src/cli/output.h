#pragma once

// What every command prints through: styled text for standard output and standard error,
// box-drawn tables measured in terminal columns, JSON, and the "Error:" report.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/utf8.h"
#include "error/app_error.h"
#include "onboard/style.h"

namespace zentrix::cli {

// The terminal's styles and its rule for using them: only for a terminal, with NO_COLOR
// unset or empty and TERM other than "dumb", the same for every face of the terminal.
using onboard::Colour;
using onboard::Style;
using onboard::paint;
using onboard::colour_allowed;
using onboard::stream_allows_colour;
using onboard::green;
using onboard::red;
using onboard::yellow;
using onboard::cyan;
using onboard::white;
using onboard::dark_grey;
using onboard::bold;
using onboard::dimmed;
using onboard::bold_green;
using onboard::bold_red;
using onboard::bold_cyan;

using base::display_width;

enum class Align { left, centre, right };

struct Cell {
  std::string text;
  Colour colour = Colour::none;
  Align align = Align::left;
};

struct Table {
  std::vector<Cell> header;
  std::vector<std::vector<Cell>> rows;
};

// The table with its borders, ending in a line break.
[[nodiscard]] std::string render_table(const Table& table, bool colour);

inline constexpr std::string_view kMissing = "—";

// Text from outside the program (the cloud record, a release, a hand-edited setting, a
// service's log, an error a peer answered) as the terminal is given it: control
// characters are shown as "\x1b"-style escapes, so that such text can neither move the
// cursor nor recolour or retitle the operator's terminal. Styled text, table cells and
// error reports pass through it; plain outside text in a line is given to it by its caller.
[[nodiscard]] std::string shown(std::string_view text);
// The same for text of many lines (logs): line feeds and tabs are kept.
[[nodiscard]] std::string shown_lines(std::string_view text);

// The two output streams of one command run and whether each takes styles. Commands
// return their exit status instead of ending the process, so they can be called in a test.
struct Console {
  std::ostream& out;
  std::ostream& err;
  bool colour_out = false;
  bool colour_err = false;

  // Styled for standard output / standard error.
  [[nodiscard]] std::string s(std::string_view text, Style style) const;
  [[nodiscard]] std::string e(std::string_view text, Style style) const;
  // The text and a line break on standard output.
  void line(std::string_view text = {}) const;
  void table(const Table& table) const;
  // Two-space indented JSON and a line break.
  void json(const nlohmann::ordered_json& value) const;
  // "Error: {text}" on standard error; gives the failure status 1.
  int error_text(std::string_view text) const;
  int error(const AppError& error) const;
  int user_error(const AppError& error) const;
};

inline constexpr int kFailed = 1;

// "Yes"/"No" with the colours given.
[[nodiscard]] Cell yes_no(bool value, Colour yes = Colour::green, Colour no = Colour::red);

}  // namespace zentrix::cli
