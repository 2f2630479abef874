// The installation's env files (general.env, database.env), as any editor may leave them.

#include <string_view>

#include "fuzz/fuzz_target.h"
#include "services/native_env.h"

ZENTRIX_FUZZ_TARGET(services_env) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zentrix::services::EnvMap env;
  zentrix::services::parse_env_text(text, env);
  for (const auto& [name, value] : env) {
    // A name or value never spans lines, and names are never empty of text around '='.
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
    if (name.find('=') != std::string::npos) __builtin_trap();
  }
  return 0;
}
