#pragma once

// The environment a native service's JVM starts with: the two env files of the
// installation, completed with what the manager itself knows (the JDBC URL's port and
// database, the daemon's token route and key, the service's own name).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace zentrix::services {

using EnvMap = std::map<std::string, std::string>;

// The env files, read in this order; a later value of a name wins.
inline constexpr std::string_view kEnvFiles[] = {"general.env", "database.env"};

// How a value in quotes is read: as it stands, or as config::env_value_from_text reads
// what config::env_value_text wrote (the program's own env files).
enum class EnvQuotes { Kept, Read };

// Adds the "NAME=value" lines of one env file to `into`. Blank lines, lines starting
// with "#" and lines without "=" are skipped; name and value are trimmed, and with
// EnvQuotes::Read a value in quotes is what they hold.
void parse_env_text(std::string_view text, EnvMap& into, EnvQuotes quotes = EnvQuotes::Kept);

// general.env then database.env from `env_dir` (EnvQuotes::Read); a missing or
// unreadable file is skipped.
[[nodiscard]] EnvMap read_env_files(const std::filesystem::path& env_dir);

// The variables set for `service` on top of the inherited environment, given what the
// env files hold and the service's database (none for a service without one).
// A variable that changes what the JVM or the loader runs (config::is_refused_env_name)
// is left out, with a log line.
[[nodiscard]] EnvMap build_service_environment(const config::ZentrixConfig& config, std::string_view service,
                                               const EnvMap& env_files, std::optional<std::string_view> database);

}  // namespace zentrix::services
