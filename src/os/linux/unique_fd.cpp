#include "os/unique_fd.h"

#include <unistd.h>

namespace zentrix::os {

void unique_fd::reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a
  // retry could close one another thread has just opened.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace zentrix::os
