#pragma once

// The configuration-files step of a docker-mode setup: the compose file (assembled from
// the downloaded fragments, or from the template built in here when they are missing)
// and the env files beside it.

#include <string>
#include <string_view>
#include <vector>

#include "commands/setup_steps.h"
#include "compose_template/templates.h"
#include "config/config.h"
#include "firestore/hospital.h"

namespace zentrix::commands {

inline constexpr std::string_view kLogoUrl = "https://assets.zelv.health/brand/zelv-logo.png";

// What every block of the built-in template shares.
struct BlockContext {
  firestore::ServiceModules modules;
  std::string database_host;  // "database" when MySQL runs in a container of the file
  config::ZentrixConfig config;
  config::DaemonConfig daemon;
  std::string data_path;  // forward slashes; empty for none
  std::string registry;
};

// A YAML double-quoted scalar that compose reads back as `value`. Control characters are
// refused before any text is built.
using compose_template::compose_quote;

[[nodiscard]] std::string compose_service_block(std::string_view key, std::string_view image,
                                                std::string_view database, int port, const BlockContext& context);
[[nodiscard]] std::string inline_compose_text(const BlockContext& context, bool mysql_on_host);

// The settings the built-in template writes, refused with a text naming the setting when
// one would break the file out of its line or its quotes.
[[nodiscard]] StepResult check_inline_settings(const BlockContext& context);

[[nodiscard]] StepResult setup_generate_config();

}  // namespace zentrix::commands
