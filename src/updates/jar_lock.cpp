/*
 * Tries once for a service's lock file and moves the held lock out to the caller, or turns a
 * refusal into an error.
 */
#include "updates/jar_lock.h"

#include <fmt/format.h>

namespace zentrix::updates {

std::string jar_service_busy_text(std::string_view service) {
  return fmt::format(
      "{}: another pull, update or rollback of this service is in progress; try again when it has finished.", service);
}

Result<os::InterProcessLock> lock_jar_service(const std::filesystem::path& jars_dir, std::string_view service) {
  auto lock = os::InterProcessLock::try_acquire_path(jars_dir / (std::string(service) + ".lock"));
  if (!lock) return fail(lock.error());
  // An empty inner value, unlike the error passed on above, means another holder has the lock.
  if (!*lock) return fail(AppError::validation(jar_service_busy_text(service)));
  return std::move(**lock);
}

}  // namespace zentrix::updates
