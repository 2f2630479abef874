#include "detection/compose_environment.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/file.h"
#include "os/machine.h"
#include "services/native_env.h"

namespace zentrix::detection {

namespace fs = std::filesystem;

namespace {

// Calls `fn` with each line of `text`, without its line break (a carriage return before
// the line feed included).
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  }
}

// One pair of `quote` around the whole value removed.
bool strip_quote_pair(std::string& value, char quote) {
  if (value.size() < 2 || value.front() != quote || value.back() != quote) return false;
  value = value.substr(1, value.size() - 2);
  return true;
}

std::string lookup(const EnvMap& env, std::string_view key) {
  const auto it = env.find(std::string(key));
  return it == env.end() ? std::string() : it->second;
}

std::size_t indentation(std::string_view line) {
  const auto first = line.find_first_not_of(base::kAsciiSpace);
  return first == std::string_view::npos ? line.size() : first;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

Result<std::string> read_text_file(const fs::path& path) {
  auto text = os::read_regular_file(path);
  if (!text) return text;
  if (!base::is_valid_utf8(*text)) return fail(AppError::io(fmt::format("{} is not UTF-8 text", path.string())));
  return text;
}

std::string_view network_mode_text(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Host: return "host";
    case NetworkMode::Bridge: return "bridge";
    case NetworkMode::Unknown: return "unknown";
  }
  return "unknown";
}

Result<EnvMap> parse_env_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(text.error());
  EnvMap env;
  services::parse_env_text(*text, env);
  // A line such as "=value" names nothing.
  env.erase(std::string());
  for (auto& [key, value] : env) strip_quote_pair(value, '"');
  return env;
}

HospitalInfo hospital_info_from_env(const EnvMap& env) {
  HospitalInfo info;
  // The newer key wins whenever it is present, even empty.
  info.code = env.contains("hospital.short.code") ? lookup(env, "hospital.short.code")
                                                  : lookup(env, "zelv.hospital.code");
  info.name = lookup(env, "zelv.hospital.name.en");
  info.server_ip = lookup(env, "zelv.server.ip");
  info.address = lookup(env, "zelv.hospital.line2.en");
  info.logo_url = lookup(env, "hospital.logo.url");
  info.registration_number = lookup(env, "zelv.hospital.reg.no");
  return info;
}

DatabaseCredentials database_credentials_from_env(const EnvMap& env) {
  DatabaseCredentials db;
  db.username = lookup(env, "spring.datasource.username");
  db.password = lookup(env, "spring.datasource.password");
  db.pool_size = base::parse_unsigned_decimal(lookup(env, "spring.datasource.hikari.maximumpoolsize"))
                     .value_or(kDefaultPoolSize);
  return db;
}

NetworkMode compose_network_mode(std::string_view text) {
  if (text.find("network_mode:") != std::string_view::npos) {
    const std::string folded = base::lower(text);
    if (folded.find("network_mode: \"host\"") != std::string::npos ||
        folded.find("network_mode: host") != std::string::npos) {
      return NetworkMode::Host;
    }
  }
  if (text.find("networks:") != std::string_view::npos) {
    // Only a top-level key: the first line is the file's header or version, never it.
    bool first = true;
    bool top_level = false;
    for_each_line(text, [&](std::string_view line) {
      if (!first && base::trim(line) == "networks:" && !line.starts_with(' ') && !line.starts_with('\t')) {
        top_level = true;
      }
      first = false;
    });
    if (top_level) return NetworkMode::Bridge;
  }
  if (text.find("host.docker.internal") != std::string_view::npos) return NetworkMode::Bridge;
  return NetworkMode::Unknown;
}

EnvMap compose_inline_environment(std::string_view text) {
  EnvMap env;
  bool in_block = false;
  std::size_t block_indent = 0;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = base::trim(line);
    if (trimmed.starts_with("environment:")) {
      in_block = true;
      block_indent = indentation(line);
      return;
    }
    if (!in_block) return;
    // List entries may sit at the key's own indentation; anything else there ends the block.
    if (!trimmed.empty() && indentation(line) <= block_indent && !trimmed.starts_with('-')) {
      in_block = false;
      return;
    }
    std::string_view entry = trimmed;
    while (entry.starts_with('-')) entry.remove_prefix(1);
    entry = base::trim(entry);
    if (entry.empty() || entry.starts_with('#')) return;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    const std::string key(base::trim(entry.substr(0, eq)));
    if (key.empty()) return;
    std::string value(base::trim(entry.substr(eq + 1)));
    if (!strip_quote_pair(value, '"')) strip_quote_pair(value, '\'');
    env[key] = std::move(value);
  });
  return env;
}

Result<EnvDetectionResult> detect_compose_environment(const std::string& compose_path) {
  const fs::path compose(compose_path);
  if (!path_exists(compose)) return fail(AppError::not_found(fmt::format("Compose file not found: {}", compose_path)));

  EnvDetectionResult result;
  result.platform = std::string(os::kPlatformName);
  auto text = read_text_file(compose);
  result.network_mode = text ? compose_network_mode(*text) : NetworkMode::Unknown;

  const fs::path env_dir = compose.parent_path() / "env";
  // "/" has no parent; a bare file name has the current folder.
  if (compose.has_relative_path() && is_folder(env_dir)) {
    for (const auto name : kKnownEnvFiles) {
      if (path_exists(env_dir / name)) result.env_files_found.emplace_back(name);
    }
    if (auto general = parse_env_file(env_dir / "general.env")) result.hospital_info = hospital_info_from_env(*general);
    if (auto database = parse_env_file(env_dir / "database.env")) {
      result.database = database_credentials_from_env(*database);
    }
    result.env_dir = base::to_valid_utf8(env_dir.string());
    return result;
  }

  const EnvMap inline_env = text ? compose_inline_environment(*text) : EnvMap{};
  if (!inline_env.empty()) {
    static const auto logger = log::get("detection");
    logger->info("No env/ directory found, parsed {} inline variables from docker-compose.yml", inline_env.size());
    result.hospital_info = hospital_info_from_env(inline_env);
    result.database = database_credentials_from_env(inline_env);
    result.env_files_found.emplace_back(kInlineEnvironment);
  }
  return result;
}

nlohmann::ordered_json env_detection_result_to_json(const EnvDetectionResult& result) {
  using J = nlohmann::ordered_json;
  J hospital = nullptr;
  if (const auto& h = result.hospital_info) {
    hospital = J{{"code", h->code},
                 {"name", h->name},
                 {"server_ip", h->server_ip},
                 {"address", h->address},
                 {"logo_url", h->logo_url},
                 {"registration_number", h->registration_number}};
  }
  J database = nullptr;
  if (const auto& d = result.database) {
    database = J{{"username", d->username},
                 {"password", d->password},
                 {"host", d->host},
                 {"port", d->port},
                 {"pool_size", d->pool_size}};
  }
  return J{{"env_dir", result.env_dir ? J(*result.env_dir) : J(nullptr)},
           {"hospital_info", std::move(hospital)},
           {"database", std::move(database)},
           {"network_mode", network_mode_text(result.network_mode)},
           {"platform", result.platform},
           {"env_files_found", result.env_files_found}};
}

}  // namespace zentrix::detection
