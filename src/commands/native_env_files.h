#pragma once

// The native mode's env files: general.env (the hospital and its data) and database.env
// (the MySQL connection), which every native service start reads into the JVM's
// environment.

#include <expected>
#include <string>

#include "commands/setup_steps.h"
#include "config/config.h"

namespace zentrix::commands {

struct EnvFileTexts {
  std::string general;
  std::string database;
};

// Both texts, values as they stand in the configuration. A value holding CR, LF or NUL
// would add variables of its own to every service: the error names its key.
[[nodiscard]] std::expected<EnvFileTexts, std::string> native_env_texts(const config::ZentrixConfig& config);

// Writes both files into the env directory, each atomically; database.env holds the
// MySQL password and is owner-only. Writes neither when a value is refused.
[[nodiscard]] StepResult setup_generate_env_files();

}  // namespace zentrix::commands
