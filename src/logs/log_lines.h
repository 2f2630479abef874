#pragma once

// Lines of a log file without holding the whole file: a log may be gigabytes, and the
// viewer and the tail only ever show a window of it. A line ends at a line feed; a
// carriage return before it is dropped; the last line may lack its line feed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace zentrix::logs {

// The lines of a text held in memory.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// How many lines the file holds, read in blocks.
[[nodiscard]] Result<std::uint64_t> count_file_lines(const std::filesystem::path& path);

// The lines [first, first + count) of the file and the file's line count.
struct LineWindow {
  std::uint64_t total = 0;
  std::vector<std::string> lines;
};
[[nodiscard]] Result<LineWindow> read_line_window(const std::filesystem::path& path, std::uint64_t first,
                                                  std::uint64_t count);

// The last `count` lines of the file's first `end` bytes, read backwards from there.
[[nodiscard]] Result<std::vector<std::string>> read_last_lines(const std::filesystem::path& path, std::uint64_t count,
                                                               std::uint64_t end);

// Joins pieces of a stream into complete lines: what follows the last line feed waits
// for the next piece. Lines keep a carriage return before their line feed.
class LineAssembler {
 public:
  [[nodiscard]] std::vector<std::string> feed(std::string_view bytes);
  void reset() { pending_.clear(); }

 private:
  std::string pending_;
};

}  // namespace zentrix::logs
