#pragma once

// One operation at a time on a JAR service's builds, whichever face runs it (the window,
// the daemon's jobs and API, the command line): pulls, updates, staged downloads and
// applies, discards, rollbacks, forced restarts and the history clean-up each hold
// "{service}.lock" in the jars directory from just after the name check to their end.
// A second one never waits: it is refused at once and changes nothing. The lock is an
// flock, so a holder that died has released it.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::updates {

// "{service}: another pull, update or rollback of this service is in progress; try again
// when it has finished."
[[nodiscard]] std::string jar_service_busy_text(std::string_view service);

// Takes the service's lock (the name must already be checked: it names a file). Busy:
// Validation with jar_service_busy_text.
[[nodiscard]] Result<os::InterProcessLock> lock_jar_service(const std::filesystem::path& jars_dir,
                                                            std::string_view service);

}  // namespace zentrix::updates
