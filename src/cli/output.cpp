/*
 * Builds the text that commands print and writes it to the two streams a Console refers to. Text
 * for styling or for a table cell goes through shown before paint, so control characters are
 * escaped while the program's own styles stay intact. render_table keeps that order, then measures
 * the cells and joins rule and row_line into the finished table. Both AppError reports end in
 * error_text, which also supplies the exit status.
 */
#include "cli/output.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "base/text.h"
#include "base/utf8.h"
#include "os/display.h"
#include "os/environment.h"

namespace zentrix::cli {

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The gap is counted in terminal columns from the unpainted text, so styling cannot upset the
// alignment. std::min keeps the subtraction from wrapping when the text is wider than the column.
// A centred cell with a gap of 5 gets 2 spaces before it and 3 after.
std::string padded(const Cell& cell, std::size_t width, bool colour) {
  const std::size_t gap = width - std::min(width, display_width(cell.text));
  std::size_t left = 0;
  if (cell.align == Align::right) left = gap;
  if (cell.align == Align::centre) left = gap / 2;
  return std::string(left, ' ') + paint(cell.text, Style{cell.colour}, colour) + std::string(gap - left, ' ');
}

std::string rule(const std::vector<std::size_t>& widths, std::string_view left, std::string_view fill,
                 std::string_view cross, std::string_view right) {
  std::string line(left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) line += cross;
    // The 2 covers the spaces row_line puts around a cell: a width of 5 needs a fill of 7.
    line += repeat(fill, widths[i] + 2);
  }
  line += right;
  line += '\n';
  return line;
}

std::string row_line(const std::vector<Cell>& cells, const std::vector<std::size_t>& widths, bool colour) {
  std::string line = "│";
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) line += "┆";
    const Cell empty{};
    line += ' ' + padded(i < cells.size() ? cells[i] : empty, widths[i], colour) + ' ';
  }
  line += "│\n";
  return line;
}

}  // namespace

std::string shown(std::string_view text) {
  // A text without control characters is the common case: it is kept as it is.
  if (!base::has_control_char(text) && base::printable(text) == text) return std::string(text);
  return base::escape_controls(text);
}

std::string shown_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // With <=, a text ending in a line feed gets a last pass on an empty piece, which ends the loop.
  while (start <= text.size()) {
    const auto end = text.find_first_of("\n\t", start);
    out += shown(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}

std::string render_table(const Table& raw, bool colour) {
  // A copy, because the cell texts are replaced. Escaping must come before measuring, as an escape
  // is longer than the character it stands for.
  Table table = raw;
  for (auto& cell : table.header) cell.text = shown(cell.text);
  for (auto& row : table.rows) {
    for (auto& cell : row) cell.text = shown(cell.text);
  }
  // Counting the longest row as well as the header keeps widths[i] in range for measure.
  std::size_t columns = table.header.size();
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  std::vector<std::size_t> widths(columns, 0);
  auto measure = [&](const std::vector<Cell>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], display_width(cells[i].text));
  };
  measure(table.header);
  for (const auto& row : table.rows) measure(row);

  std::string text = rule(widths, "┌", "─", "┬", "┐");
  text += row_line(table.header, widths, colour);
  text += rule(widths, "╞", "═", "╪", "╡");
  for (const auto& row : table.rows) text += row_line(row, widths, colour);
  text += rule(widths, "└", "─", "┴", "┘");
  return text;
}

std::string Console::s(std::string_view text, Style style) const { return paint(shown(text), style, colour_out); }
std::string Console::e(std::string_view text, Style style) const { return paint(shown(text), style, colour_err); }

void Console::line(std::string_view text) const { out << text << '\n'; }

void Console::table(const Table& t) const { out << render_table(t, colour_out); }

void Console::json(const nlohmann::ordered_json& value) const { out << value.dump(2) << '\n'; }

int Console::error_text(std::string_view text) const {
  out.flush();
  // A report of several lines (a parse error says where on its second) keeps its lines.
  err << e("Error:", bold_red) << ' ' << shown_lines(text) << '\n';
  err.flush();
  return kFailed;
}

int Console::error(const AppError& error) const { return error_text(error.to_string()); }

int Console::user_error(const AppError& error) const { return error_text(user_message(error)); }

Cell yes_no(bool value, Colour yes, Colour no) { return value ? Cell{"Yes", yes} : Cell{"No", no}; }

}  // namespace zentrix::cli
