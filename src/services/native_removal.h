#pragma once

// Taking a native service off the server when the hospital no longer enables it.

#include <string_view>

#include "config/config.h"

namespace zentrix::services {

// Stops the service and deletes its builds ("{service}_*.jar" and their
// ".jar.meta.json"), its JAR manifest, its "{service}.meta.json" and its PID file. Only
// the catalogue's JAR services are accepted (any other name is logged and left alone),
// so the name that picks files to delete is always one of ours. Never fails: what
// cannot be stopped or deleted is logged or left.
void remove_native_service(const config::ZentrixConfig& config, std::string_view service);

}  // namespace zentrix::services
