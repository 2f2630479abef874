#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace zentrix::os {

void secure_random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source at all: nothing safe to fall back to
    }
    done += static_cast<std::size_t>(n);
  }
}

SecureRandom::result_type SecureRandom::operator()() {
  result_type v;
  secure_random_bytes(std::as_writable_bytes(std::span<result_type, 1>(&v, 1)));
  return v;
}

}  // namespace zentrix::os
