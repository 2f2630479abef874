#pragma once

// emergency-stop.sh: a stand-alone script in the base directory that staff can run when
// the manager hangs or is gone. It kills the service JVMs named by the PID files, then
// whatever still listens on the services' ports. It never touches the database and is
// not meant for docker mode.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/services.h"
#include "config/config.h"

namespace zentrix::emergency {

inline constexpr std::string_view kScriptName = "emergency-stop.sh";

// The JAR services' HTTP ports swept by the script's second step, in ascending order.
inline constexpr auto kSweptPorts = [] {
  constexpr auto is_jar = [](const catalog::Service& s) { return s.runtime == catalog::Runtime::Jar; };
  std::array<std::uint16_t, catalog::count_if(is_jar)> ports{};
  std::size_t i = 0;
  for (const auto& service : catalog::kServices) {
    if (is_jar(service)) ports[i++] = service.http_port;
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}();

// `text` as one word of POSIX sh: inside single quotes, each quote written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

// The script for a PID directory.
[[nodiscard]] std::string emergency_stop_script(const std::filesystem::path& pid_dir);

// Writes the script for the configuration's logs directory into the base directory.
// Failures are logged, never returned: the callers start up either way.
void write_emergency_stop_script(const config::ZentrixConfig& config);

}  // namespace zentrix::emergency
