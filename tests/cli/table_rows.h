#pragma once

// Reading the program's bordered tables back: the trimmed cells of the row whose first
// cell is a given text.

#include <string>
#include <string_view>
#include <vector>

namespace zentrix::cli::test_tables {

// The cells of the first row whose first cell is `first_cell`; empty when there is none.
inline std::vector<std::string> table_row(std::string_view out, std::string_view first_cell) {
  constexpr std::string_view kLeft = "│", kSplit = "┆";
  const auto trimmed = [](std::string_view cell) {
    const auto begin = cell.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::string();
    return std::string(cell.substr(begin, cell.find_last_not_of(' ') - begin + 1));
  };
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kLeft) || !line.ends_with(kLeft)) continue;
    line = line.substr(kLeft.size(), line.size() - 2 * kLeft.size());
    std::vector<std::string> cells;
    for (std::size_t from = 0;;) {
      const auto split = line.find(kSplit, from);
      cells.push_back(trimmed(line.substr(from, split == std::string_view::npos ? line.npos : split - from)));
      if (split == std::string_view::npos) break;
      from = split + kSplit.size();
    }
    if (cells.front() == first_cell) return cells;
  }
  return {};
}

}  // namespace zentrix::cli::test_tables
