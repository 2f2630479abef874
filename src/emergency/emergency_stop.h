#pragma once

// emergency-stop.sh: a stand-alone script in the base directory that staff can run when
// the manager hangs or is gone. It kills the service JVMs named by the PID files, then
// whatever still listens on the services' ports. It never touches the database and is
// not meant for docker mode.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"

namespace zentrix::emergency {

inline constexpr std::string_view kScriptName = "emergency-stop.sh";

// The services' HTTP ports swept by the script's second step, in this order.
inline constexpr std::array<std::uint16_t, 12> kSweptPorts{8080, 8081, 8082, 8083, 8084, 8085,
                                                           8086, 8087, 8088, 8089, 8094, 8095};

// `text` as one word of POSIX sh: inside single quotes, each quote written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

// The script for a PID directory.
[[nodiscard]] std::string emergency_stop_script(const std::filesystem::path& pid_dir);

// Writes the script for the configuration's logs directory into the base directory.
// Failures are logged, never returned: the callers start up either way.
void write_emergency_stop_script(const config::ZentrixConfig& config);

}  // namespace zentrix::emergency
