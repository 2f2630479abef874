// Every text that reaches the configuration readers: zentrix.toml and JSON bodies.

#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_target.h"

ZENTRIX_FUZZ_TARGET(config_readers) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::config;
  if (auto c = config_from_toml(text)) {
    // What reads must write and read back to the same record.
    if (auto out = config_to_toml(*c)) {
      auto again = config_from_toml(*out);
      if (!again || !(*again == *c)) __builtin_trap();
    }
  }
  (void)config_from_json_text(text);
  (void)performance_from_json_text(text);
  return 0;
}
