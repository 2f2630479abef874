// A docker-compose.yml as any editor or older installer may have left it, read for its
// network mode and the environment its services are given.

#include <string_view>

#include "detection/compose_environment.h"
#include "fuzz/fuzz_target.h"

ZENTRIX_FUZZ_TARGET(detection_compose) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::detection;
  (void)compose_network_mode(text);
  // No project folder: an env_file entry names nothing that exists.
  const auto env = compose_environment({{"docker-compose.yml", std::string(text)}}, "/nonexistent", {});
  for (const auto& [key, value] : env.values) {
    // Keys are never empty.
    if (key.empty()) __builtin_trap();
  }
  return 0;
}
