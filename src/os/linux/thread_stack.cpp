/*
 * Runs a callable on a new thread, asking for a given stack size, and blocks until it ends.
 */
#include "os/thread_stack.h"

#include <pthread.h>

#include <cstring>

namespace zentrix::os {

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return fail(AppError::internal("thread attributes unavailable"));
  ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The thread gets only a pointer to work, which stays valid because the join below comes before
  // the return.
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno.
  if (rc != 0) return fail(AppError::internal(std::string("could not start a thread: ") + std::strerror(rc)));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace zentrix::os
