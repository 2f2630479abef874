/*
 * Marks a socket close-on-exec, keeping its other descriptor flags, so exec'd programs don't
 * inherit it.
 */
#include "os/socket.h"

#include <fcntl.h>

namespace zentrix::os {

Status make_non_inheritable(NativeSocket socket) {
  int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) return fail(AppError::io_errno());
  return {};
}

}  // namespace zentrix::os
