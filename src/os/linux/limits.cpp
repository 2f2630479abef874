/*
 * Raises the soft limit on open files to the hard limit, which needs no privilege, and returns the
 * limit then in force.
 */
#include "os/limits.h"

#include <sys/resource.h>

namespace zentrix::os {

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(AppError::io_errno());
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(AppError::io_errno());
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace zentrix::os
