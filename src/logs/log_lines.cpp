#include "logs/log_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace zentrix::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1 << 20;

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

AppError read_error(const fs::path& path) { return AppError::io(fmt::format("Cannot read {}", path.string())); }

// All `size` bytes from `offset`: false when the file ends before them or a read fails.
bool read_exactly(os::StreamFile& in, std::uint64_t offset, char* data, std::size_t size) {
  while (size > 0) {
    auto n = in.read_at(offset, data, size);
    if (!n || *n == 0) return false;
    offset += *n;
    data += *n;
    size -= *n;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(without_cr(text.substr(0, nl)));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Result<LineWindow> read_line_window(const fs::path& path, std::uint64_t first, std::uint64_t count,
                                    std::uint64_t max_bytes) {
  auto in = os::StreamFile::open_read(path);
  if (!in) return fail(in.error());
  return read_line_window(*in, path, first, count, max_bytes);
}

Result<LineWindow> read_line_window(os::StreamFile& in, const fs::path& path, std::uint64_t first,
                                    std::uint64_t count, std::uint64_t max_bytes) {
  LineWindow window;
  const std::uint64_t stop = count > UINT64_MAX - first ? UINT64_MAX : first + count;
  std::uint64_t kept = 0;     // bytes of the kept lines with the line feeds between them
  bool full = false;          // the next line would pass max_bytes: the window ends
  std::string block(kBlock, '\0');
  std::string current;        // the line being read, when it lies in the window
  bool open_line = false;     // bytes seen since the last line feed
  // A line is taken only as far as it could still fit.
  auto take = [&](std::string_view bytes) {
    const std::uint64_t room = max_bytes - kept + 1;  // one more shows that it does not fit
    if (current.size() < room) current.append(bytes.substr(0, std::min<std::uint64_t>(bytes.size(), room - current.size())));
  };
  // The last line without its line feed keeps a carriage return that ends it.
  auto keep_line = [&](bool ended) {
    std::string_view line = ended ? without_cr(current) : std::string_view(current);
    const std::uint64_t separator = window.lines.empty() ? 0 : 1;
    if (kept + separator + line.size() <= max_bytes) {
      window.lines.emplace_back(line);
      kept += separator + line.size();
    } else {
      if (window.lines.empty()) window.lines.emplace_back(line.substr(0, max_bytes));
      full = true;
    }
    current.clear();
  };
  auto in_window = [&] { return !full && window.total >= first && window.total < stop; };
  for (std::uint64_t at = 0;;) {
    auto read = in.read_at(at, block.data(), block.size());
    if (!read) return fail(read_error(path));
    const std::size_t got = *read;
    if (got == 0) break;
    at += got;
    std::string_view data(block.data(), got);
    while (!data.empty()) {
      const bool keep = in_window();
      const void* hit = std::memchr(data.data(), '\n', data.size());
      if (hit == nullptr) {
        if (keep) take(data);
        open_line = true;
        break;
      }
      const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
      if (keep) {
        take(data.substr(0, nl));
        keep_line(true);
      }
      ++window.total;
      open_line = false;
      data.remove_prefix(nl + 1);
    }
  }
  if (open_line) {
    if (in_window()) keep_line(false);
    ++window.total;
  }
  return window;
}

Result<std::uint64_t> count_file_lines(const fs::path& path) {
  auto window = read_line_window(path, 0, 0);
  if (!window) return fail(window.error());
  return window->total;
}

Result<std::uint64_t> count_file_lines(os::StreamFile& in, const fs::path& path) {
  auto window = read_line_window(in, path, 0, 0);
  if (!window) return fail(window.error());
  return window->total;
}

Result<std::vector<std::string>> read_last_lines(const fs::path& path, std::uint64_t count, std::uint64_t end,
                                                 std::uint64_t max_bytes) {
  if (count == 0 || end == 0 || max_bytes == 0) return std::vector<std::string>();
  auto in = os::StreamFile::open_read(path);
  if (!in) return fail(in.error());
  return read_last_lines(*in, path, count, end, max_bytes);
}

Result<std::vector<std::string>> read_last_lines(os::StreamFile& in, const fs::path& path, std::uint64_t count,
                                                 std::uint64_t end, std::uint64_t max_bytes) {
  std::vector<std::string> lines;
  if (count == 0 || end == 0 || max_bytes == 0) return lines;
  // Walk back block by block until `count` line feeds lie before the wanted text (a line
  // feed that ends the text starts no line), or until more than max_bytes lie behind:
  // only where the wanted text starts is looked for, so each byte is read once here.
  std::uint64_t pos = end;
  std::uint64_t text_end = end;  // without the line feed that ends the text: it is no content
  std::uint64_t feeds = 0;
  std::optional<std::uint64_t> start;  // file offset where the wanted lines begin
  std::string block(kBlock / 16, '\0');
  while (pos > 0 && !start && text_end - pos <= max_bytes) {
    const std::uint64_t size = std::min<std::uint64_t>(block.size(), pos);
    pos -= size;
    if (!read_exactly(in, pos, block.data(), size)) return fail(read_error(path));
    if (pos + size == end && block[size - 1] == '\n') text_end = end - 1;
    for (std::size_t i = size; i-- > 0;) {
      if (block[i] != '\n' || pos + i + 1 == end) continue;
      if (++feeds == count) {
        start = pos + i + 1;
        break;
      }
    }
  }
  std::uint64_t from = start.value_or(pos);
  // More than fits: the lines nearest the end that do, or the end of the one line. One
  // byte more is read to see whether a line starts at the cut.
  const bool cut = text_end - from > max_bytes;
  if (cut) from = text_end - max_bytes - 1;
  std::string text(end - from, '\0');
  if (!read_exactly(in, from, text.data(), text.size())) return fail(read_error(path));
  std::string_view wanted = text;
  if (cut) {
    const auto feed = wanted.substr(0, text_end - from).find('\n');
    wanted.remove_prefix(feed == std::string_view::npos ? 1 : feed + 1);
  }
  const auto parts = split_lines(wanted);
  lines.reserve(parts.size());
  for (auto line : parts) lines.emplace_back(line);
  return lines;
}

std::vector<std::string> LineAssembler::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      break;
    }
    pending_.append(bytes.substr(0, nl));
    lines.push_back(std::move(pending_));
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

void LastBytes::append(std::string_view bytes) {
  text_ += bytes;
  // Cutting only at twice the cap keeps the work linear in what arrives.
  if (text_.size() > 2 * max_) keep_last();
}

void LastBytes::keep_last() {
  if (text_.size() <= max_) return;
  const std::size_t from = text_.size() - max_;
  // Start at the first whole line inside the window; a line longer than the window
  // keeps its end.
  const auto nl = from == 0 ? std::string::npos : text_.find('\n', from - 1);
  const std::size_t cut = nl == std::string::npos || nl + 1 >= text_.size() ? from : nl + 1;
  text_.erase(0, cut);
}

std::string LastBytes::finish() && {
  keep_last();
  return std::move(text_);
}

}  // namespace zentrix::logs
