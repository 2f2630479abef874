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
#include "os/file.h"

namespace zentrix::logs {

// The most text one read returns: a whole file above it is refused, and a tail or a page
// that covers more of a file is cut to the lines nearest its anchor (the end of the file
// for a tail, the first line for a page).
inline constexpr std::uint64_t kWholeReadLimit = 52'428'800;  // 50 MiB

// The lines of a text held in memory.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// How many lines the file holds, read in blocks.
[[nodiscard]] Result<std::uint64_t> count_file_lines(const std::filesystem::path& path);
// The same of a file already open; `path` names it in errors.
[[nodiscard]] Result<std::uint64_t> count_file_lines(os::StreamFile& in, const std::filesystem::path& path);

// The lines [first, first + count) of the file and the file's line count. The lines kept
// hold at most `max_bytes` with the line feeds between them: the window ends before the
// line that would pass it (a first line longer than that is cut at `max_bytes`).
struct LineWindow {
  std::uint64_t total = 0;
  std::vector<std::string> lines;
};
[[nodiscard]] Result<LineWindow> read_line_window(const std::filesystem::path& path, std::uint64_t first,
                                                  std::uint64_t count, std::uint64_t max_bytes = kWholeReadLimit);
[[nodiscard]] Result<LineWindow> read_line_window(os::StreamFile& in, const std::filesystem::path& path,
                                                  std::uint64_t first, std::uint64_t count,
                                                  std::uint64_t max_bytes = kWholeReadLimit);

// The last `count` lines of the file's first `end` bytes, found by reading backwards from
// there, then read once. At most `max_bytes` with the line feeds between them: the lines
// nearest the end that fit (the end of a last line longer than that).
[[nodiscard]] Result<std::vector<std::string>> read_last_lines(const std::filesystem::path& path, std::uint64_t count,
                                                               std::uint64_t end,
                                                               std::uint64_t max_bytes = kWholeReadLimit);
[[nodiscard]] Result<std::vector<std::string>> read_last_lines(os::StreamFile& in, const std::filesystem::path& path,
                                                               std::uint64_t count, std::uint64_t end,
                                                               std::uint64_t max_bytes = kWholeReadLimit);

// Text that arrives oldest first (a container's log) held to the lines nearest its end:
// once it passes twice `max_bytes`, the oldest lines go, so that at most `max_bytes` stay
// (whole lines; the end of a last line longer than that). Call `finish` for the final cut.
class LastBytes {
 public:
  explicit LastBytes(std::uint64_t max_bytes = kWholeReadLimit) : max_(max_bytes) {}
  void append(std::string_view bytes);
  [[nodiscard]] std::string finish() &&;

 private:
  void keep_last();
  std::uint64_t max_;
  std::string text_;
};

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
