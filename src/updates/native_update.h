#pragma once

// Native deployment: a service is updated by pulling its latest build and restarting it
// onto that build, and rolled back by making an earlier JAR of its manifest active
// again (and restarting it when it runs).

#include <string_view>

#include "error/app_error.h"
#include "updates/jar_pull.h"

namespace zentrix::updates {

// Pulls the latest build; a service that runs (or whose port is taken) is stopped, the
// old JAR's holders ended, and started again on the new build. A stopped service keeps
// the new build pending until its next start.
[[nodiscard]] Result<JarPullResult> update_native_service(std::string_view service);

// Makes the most recent earlier JAR active (and drops a waiting pending build, which
// the restart would otherwise promote over the rollback); a running service is restarted.
[[nodiscard]] Status rollback_native_service(std::string_view service);
// The same with the history entry of that JAR file.
[[nodiscard]] Status rollback_native_service_to(std::string_view service, std::string_view file);

}  // namespace zentrix::updates
