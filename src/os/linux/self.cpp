/*
 * Lets the process look itself up under /proc/self and carry on in a forked child.
 */
#include "os/self.h"

#include "os/file.h"

#include <unistd.h>

namespace zentrix::os {

namespace fs = std::filesystem;

Result<fs::path> current_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io(ec));
  return path;
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto text = read_file("/proc/self/cmdline");
  if (!text) return args;
  std::size_t start = 0;
  // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b"; an empty argument keeps its
  // place.
  while (start < text->size()) {
    const auto end = text->find('\0', start);
    args.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Returns in both processes: true in the parent, false in the child.
Result<bool> continue_in_child() {
  const pid_t child = ::fork();
  if (child < 0) return fail(AppError::io_errno());
  if (child > 0) return true;
  ::setsid();
  return false;
}

}  // namespace zentrix::os
