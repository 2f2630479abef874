// A compose file found on the host, of which only the service keys are read.

#include <cctype>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "services/listing.h"

ZENTRIX_FUZZ_TARGET(services_compose) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& name : zentrix::services::compose_service_names(text)) {
    // A key is what YAML reads: no line break, no blanks around it.
    if (name.find('\n') != std::string::npos) __builtin_trap();
    if (!name.empty() && (std::isspace(static_cast<unsigned char>(name.front())) ||
                          std::isspace(static_cast<unsigned char>(name.back()))))
      __builtin_trap();
  }
  return 0;
}
