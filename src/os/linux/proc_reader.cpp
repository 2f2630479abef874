/*
 * Supplies the two non-template helpers for /proc: reading a file whole and cutting a line into
 * fields.
 */
#include "os/linux/proc_reader.h"

#include <cerrno>

#include "os/unique_fd.h"

namespace zentrix::os::proc {

// Files in /proc usually report size 0, so it reads until end of file. On false, `out` may hold
// part of the text.
bool read_small(const char* path, std::string& out) {
  out.clear();
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

std::size_t split_fields(std::string_view text, std::span<std::string_view> out) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < out.size() && pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    auto end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    // Trailing spaces yield no empty field, and text beyond the last slot is ignored.
    if (end > pos) out[count++] = text.substr(pos, end - pos);
    pos = end;
  }
  return count;
}

}  // namespace zentrix::os::proc
