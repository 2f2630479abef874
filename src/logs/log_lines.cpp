#include "logs/log_lines.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace zentrix::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1 << 20;

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Result<std::ifstream> open_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::io(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno))));
  return in;
}

AppError read_error(const fs::path& path) { return AppError::io(fmt::format("Cannot read {}", path.string())); }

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

Result<LineWindow> read_line_window(const fs::path& path, std::uint64_t first, std::uint64_t count) {
  auto in = open_log(path);
  if (!in) return fail(in.error());
  LineWindow window;
  const std::uint64_t stop = count > UINT64_MAX - first ? UINT64_MAX : first + count;
  std::string block(kBlock, '\0');
  std::string current;       // the line being read, when it lies in the window
  bool open_line = false;    // bytes seen since the last line feed
  while (*in) {
    in->read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in->gcount());
    if (got == 0) break;
    std::string_view data(block.data(), got);
    while (!data.empty()) {
      const bool keep = window.total >= first && window.total < stop;
      const void* hit = std::memchr(data.data(), '\n', data.size());
      if (hit == nullptr) {
        if (keep) current.append(data);
        open_line = true;
        break;
      }
      const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
      if (keep) {
        current.append(data.substr(0, nl));
        window.lines.emplace_back(without_cr(current));
        current.clear();
      }
      ++window.total;
      open_line = false;
      data.remove_prefix(nl + 1);
    }
  }
  if (in->bad()) return fail(read_error(path));
  if (open_line) {
    if (window.total >= first && window.total < stop) window.lines.push_back(std::move(current));
    ++window.total;
  }
  return window;
}

Result<std::uint64_t> count_file_lines(const fs::path& path) {
  auto window = read_line_window(path, 0, 0);
  if (!window) return fail(window.error());
  return window->total;
}

Result<std::vector<std::string>> read_last_lines(const fs::path& path, std::uint64_t count, std::uint64_t end) {
  std::vector<std::string> lines;
  if (count == 0 || end == 0) return lines;
  auto in = open_log(path);
  if (!in) return fail(in.error());
  // Walk back block by block until `count` line feeds lie before the wanted text (a
  // line feed that ends the text starts no line).
  std::string tail;
  std::uint64_t pos = end;
  std::uint64_t feeds = 0;
  std::size_t start = std::string::npos;  // in `tail`, where the wanted lines begin
  std::string block;
  while (pos > 0 && start == std::string::npos) {
    const std::uint64_t size = std::min<std::uint64_t>(kBlock / 16, pos);
    pos -= size;
    block.resize(size);
    in->seekg(static_cast<std::streamoff>(pos));
    in->read(block.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in->gcount()) != size) return fail(read_error(path));
    tail.insert(0, block);
    for (std::size_t i = size; i-- > 0;) {
      if (tail[i] != '\n' || pos + i + 1 == end) continue;
      if (++feeds == count) {
        start = i + 1;
        break;
      }
    }
  }
  if (start == std::string::npos) start = 0;
  for (auto line : split_lines(std::string_view(tail).substr(start))) lines.emplace_back(line);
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

}  // namespace zentrix::logs
