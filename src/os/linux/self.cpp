#include "os/self.h"

#include "os/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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
  while (start < text->size()) {
    const auto end = text->find('\0', start);
    args.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

Result<bool> continue_in_child() {
  const pid_t child = ::fork();
  if (child < 0) return fail(AppError::io_errno());
  if (child > 0) return true;
  ::setsid();
  return false;
}

Status check_root_trusted_path(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(AppError::io(ec));
  fs::path at = absolute;
  while (true) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
      return fail(AppError::io(fmt::format("{}: {}", at.string(), std::strerror(errno))));
    }
    if (st.st_uid != 0) {
      return fail(AppError::permission_denied(fmt::format("{} is not owned by root", at.string())));
    }
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
      return fail(AppError::permission_denied(
          fmt::format("{} is writable by group or others (mode {:o})", at.string(), st.st_mode & 07777)));
    }
    if (at == at.root_path() || !at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  return {};
}

}  // namespace zentrix::os
