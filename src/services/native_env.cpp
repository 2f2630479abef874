#include "services/native_env.h"

#include <fmt/format.h>

#include "base/text.h"
#include "config/daemon_in_use.h"
#include "config/env_text.h"
#include "config/setting_checks.h"
#include "os/file.h"
#include "services/logger.h"

namespace zentrix::services {

namespace {

constexpr std::string_view kDataPathVariable = "ZELV_DATA_PATH";

// Replaces the first "{}" of `text` with `value`; false when there is none.
bool fill_placeholder(std::string& text, std::string_view value) {
  const auto at = text.find("{}");
  if (at == std::string::npos) return false;
  text.replace(at, 2, value);
  return true;
}

}  // namespace

void parse_env_text(std::string_view text, EnvMap& into, EnvQuotes quotes) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view line = base::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = line.substr(eq + 1);
    into[std::string(base::trim(line.substr(0, eq)))] =
        quotes == EnvQuotes::Read ? config::env_value_from_text(value) : std::string(base::trim(value));
  }
}

EnvMap read_env_files(const std::filesystem::path& env_dir) {
  EnvMap values;
  for (const auto name : kEnvFiles) {
    auto text = os::read_file(env_dir / name);
    if (text) parse_env_text(*text, values, EnvQuotes::Read);
  }
  return values;
}

EnvMap build_service_environment(const config::ZentrixConfig& config, std::string_view service,
                                 const EnvMap& env_files, std::optional<std::string_view> database) {
  EnvMap env;
  for (const auto& [name, value] : env_files) {
    // Saving an env file refuses these; one written by other means still never reaches the JVM.
    if (const auto read = config::env_line_name(name); read && config::is_refused_env_name(*read)) {
      logger()->warn("{}: {} of the env files is left out: it changes what the JVM or the dynamic loader runs",
                     service, base::printable(name));
      continue;
    }
    // general.env written by an earlier version may name a data folder the rules refuse now.
    if (name == kDataPathVariable && !value.empty()) {
      if (auto problem = config::data_folder_problem(value)) {
        logger()->warn("{}: {} of the env files is left out: zelv_data_path is refused: {}", service, name, *problem);
        continue;
      }
    }
    env.emplace(name, value);
  }

  if (auto url = env.find("SPRING_DATASOURCE_URL"); url != env.end()) {
    const auto port = env_files.find("MYSQL_PORT");
    // The port takes the first placeholder, the database the next one.
    if (fill_placeholder(url->second, port != env_files.end() ? std::string_view(port->second) : "3306") &&
        database) {
      fill_placeholder(url->second, *database);
    }
  }

  // The daemon that runs, with the key it accepts; a port or key saved since its start is
  // for its next one (a port nobody serves yet is anyone's to listen on).
  const auto daemon = config::daemon_in_use(config);
  env[std::string(config::kTokenEndpointVariable)] = config::token_endpoint_url(daemon.port);
  env[std::string(config::kTokenKeyVariable)] = daemon.api_key;
  env["ZELV_SERVICE"] = std::string(service);
  env.try_emplace("SPRING_JPA_HIBERNATE_DDL_AUTO", "update");
  return env;
}

}  // namespace zentrix::services
