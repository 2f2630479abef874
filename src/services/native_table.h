#pragma once

// The native services (the catalogue's JAR services and web sites): their order, ports,
// Java version and database; a running service's log file; and whether a PID file
// (process/pid_file.h) names a process that really is that service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "os/process.h"
#include "releases/manifests.h"

namespace zentrix::services {

// Every native service in table order: the twelve JAR services, then "zelv-ostrel" and
// "brindle", the two sites served by nginx.
[[nodiscard]] std::span<const std::string_view> jar_service_names();

[[nodiscard]] std::optional<std::uint16_t> native_service_port(std::string_view service);
// The actuator port: HTTP port plus 1000 for JAR services, else the HTTP port.
[[nodiscard]] std::optional<std::uint16_t> management_port(std::string_view service);
// "25" for each JAR service; none means the name is not a JAR service.
[[nodiscard]] std::optional<std::string_view> required_java_version(std::string_view service);
[[nodiscard]] std::optional<std::string_view> native_service_database(std::string_view service);
// The two services that nginx serves.
[[nodiscard]] bool is_web_service(std::string_view service);
// The folder a web service is served from (its build is installed when "index.html" is
// there); none for any other name.
[[nodiscard]] std::optional<std::filesystem::path> web_root(const config::ZentrixConfig& config,
                                                            std::string_view service);

[[nodiscard]] std::filesystem::path native_log_path(const config::ZentrixConfig& config, std::string_view service);

// Whether a process with this id exists (and has not ended).
[[nodiscard]] bool pid_is_running(os::Pid pid);

// Whether the live process `pid` is this service: a `java` of this program's user running
// one of the service's JARs ("<service>_*.jar") from the jars directory, or for the two web
// services the nginx whose prefix lies in the base directory.
[[nodiscard]] bool service_owns_pid(const config::ZentrixConfig& config, std::string_view service, os::Pid pid);

// The service's process from its PID file (process/pid_file.h), only when service_owns_pid
// confirms it; for a JAR service whose PID file does not name it, the JVM that
// service_owns_pid finds by its command line.
[[nodiscard]] std::optional<os::Pid> running_service_pid(const config::ZentrixConfig& config,
                                                         std::string_view service);

// Whether the service is on disk: the web tier when "index.html" is in the web root, the
// viewer when it is in the brindle directory, a JAR service when its manifest has an
// active or pending entry whose file is in the jars directory.
[[nodiscard]] bool native_service_installed(const config::ZentrixConfig& config, std::string_view service);
// The installed JAR services in table order, then "zelv-ostrel" and "brindle" when installed.
[[nodiscard]] std::vector<std::string> installed_native_services(const config::ZentrixConfig& config);
// The jars directory joined with the manifest's active file; none without an active entry.
[[nodiscard]] std::optional<std::filesystem::path> active_jar_path(const config::ZentrixConfig& config,
                                                                   std::string_view service);
// The build record of what is installed (its ".meta.json", or for a JAR service without
// one a record made from the active manifest entry).
[[nodiscard]] Result<std::optional<releases::JarBuildMeta>> installed_jar_meta(const config::ZentrixConfig& config,
                                                                               std::string_view service);

}  // namespace zentrix::services
