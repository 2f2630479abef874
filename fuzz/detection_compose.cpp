// A docker-compose.yml as any editor or older installer may have left it, read for its
// network mode and its inline environment.

#include <string_view>

#include "detection/compose_environment.h"
#include "fuzz/fuzz_target.h"

ZENTRIX_FUZZ_TARGET(detection_compose) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::detection;
  (void)compose_network_mode(text);
  for (const auto& [key, value] : compose_inline_environment(text)) {
    // Keys are never empty and nothing spans a line.
    if (key.empty() || key.find('=') != std::string::npos) __builtin_trap();
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
