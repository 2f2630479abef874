#include "os/self.h"

#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "os/environment.h"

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

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(AppError::validation("nothing to start"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto env = merged_environment({});
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe (closed on a good exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(AppError::io_errno());
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return fail(AppError::io_errno());
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::chdir("/");
    ::execve(args[0], args.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return fail(AppError::io(fmt::format("cannot run {}: {}", argv[0], std::strerror(err))));
  }
  return {};
}

}  // namespace zentrix::os
