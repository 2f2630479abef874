#include "detection/compose_environment.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/environment.h"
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

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// One list entry's text: a quoted entry without its quotes, a plain one without a comment
// after it (a "#" after whitespace that no quote holds).
std::string entry_text(std::string_view entry) {
  if (!entry.empty() && (entry.front() == '"' || entry.front() == '\'')) {
    const char quote = entry.front();
    std::string out;
    for (std::size_t i = 1; i < entry.size(); ++i) {
      if (entry[i] == quote) {
        // In single quotes a doubled quote is one.
        if (quote == '\'' && i + 1 < entry.size() && entry[i + 1] == '\'') {
          out += quote;
          ++i;
          continue;
        }
        return out;
      }
      if (quote == '"' && entry[i] == '\\' && i + 1 < entry.size()) ++i;
      out += entry[i];
    }
    return std::string(entry);  // no closing quote: taken as written
  }
  char quote = 0;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && i > 0 && (entry[i - 1] == ' ' || entry[i - 1] == '\t')) {
      return std::string(base::trim(entry.substr(0, i)));
    }
  }
  return std::string(entry);
}

template <class Take>
void for_each_inline_entry(std::string_view text, Take&& take) {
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
    if (!trimmed.starts_with('-')) return;
    std::string_view rest = trimmed;
    while (rest.starts_with('-')) rest.remove_prefix(1);
    rest = base::trim(rest);
    if (rest.empty() || rest.starts_with('#')) return;
    const std::string entry = entry_text(rest);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return;
    const std::string key(base::trim(std::string_view(entry).substr(0, eq)));
    if (key.empty()) return;
    std::string value(base::trim(std::string_view(entry).substr(eq + 1)));
    if (!strip_quote_pair(value, '"')) strip_quote_pair(value, '\'');
    take(key, std::move(value));
  });
}

}  // namespace

EnvMap compose_inline_environment(std::string_view text) {
  EnvMap env;
  for_each_inline_entry(text, [&](const std::string& key, std::string value) { env[key] = std::move(value); });
  return env;
}

EnvMap compose_inline_environment(std::string_view text, const EnvMap& variables, std::vector<std::string>& left_out) {
  EnvMap env;
  for_each_inline_entry(text, [&](const std::string& key, std::string value) {
    auto resolved = interpolate_compose_value(value, variables);
    if (!resolved) {
      // A later entry of the same key replaces this one, as compose takes it.
      env.erase(key);
      if (std::find(left_out.begin(), left_out.end(), key) == left_out.end()) left_out.push_back(key);
      return;
    }
    std::erase(left_out, key);
    env[key] = std::move(*resolved);
  });
  return env;
}

std::optional<std::string> interpolate_compose_value(std::string_view value, const EnvMap& variables) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '$') {
      out += value[i++];
      continue;
    }
    if (i + 1 >= value.size()) return std::nullopt;
    const char next = value[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (is_name_start(next)) {
      std::size_t end = i + 1;
      while (end < value.size() && is_name_char(value[end])) ++end;
      const auto found = variables.find(std::string(value.substr(i + 1, end - i - 1)));
      if (found == variables.end()) return std::nullopt;
      out += found->second;
      i = end;
      continue;
    }
    if (next != '{') return std::nullopt;
    // The closing brace of this placeholder; a default may hold placeholders of its own.
    std::size_t close = i + 2;
    int depth = 1;
    for (; close < value.size(); ++close) {
      if (value[close] == '$' && close + 1 < value.size() && value[close + 1] == '{') {
        ++depth;
        ++close;
      } else if (value[close] == '}' && --depth == 0) {
        break;
      }
    }
    if (close >= value.size()) return std::nullopt;
    const std::string_view body = value.substr(i + 2, close - i - 2);
    std::size_t name_end = 0;
    if (body.empty() || !is_name_start(body.front())) return std::nullopt;
    while (name_end < body.size() && is_name_char(body[name_end])) ++name_end;
    const auto found = variables.find(std::string(body.substr(0, name_end)));
    const bool set = found != variables.end();
    const bool filled = set && !found->second.empty();
    const std::string_view op = body.substr(name_end);
    auto alternative = [&](std::size_t skip) { return interpolate_compose_value(op.substr(skip), variables); };
    std::optional<std::string> piece;
    if (op.empty()) {
      if (set) piece = found->second;
    } else if (op.starts_with(":-")) {
      piece = filled ? std::optional(found->second) : alternative(2);
    } else if (op.starts_with('-')) {
      piece = set ? std::optional(found->second) : alternative(1);
    } else if (op.starts_with(":?")) {
      if (filled) piece = found->second;
    } else if (op.starts_with('?')) {
      if (set) piece = found->second;
    } else if (op.starts_with(":+")) {
      piece = filled ? alternative(2) : std::optional<std::string>("");
    } else if (op.starts_with('+')) {
      piece = set ? alternative(1) : std::optional<std::string>("");
    }
    if (!piece) return std::nullopt;
    out += *piece;
    i = close + 1;
  }
  return out;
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

  // Placeholders take their values as compose gives them: the compose folder's .env, and
  // over it this process's environment.
  EnvMap variables;
  if (auto dot_env = parse_env_file(compose.parent_path() / ".env")) variables = std::move(*dot_env);
  for (const auto& entry : os::merged_environment({})) {
    const auto eq = entry.find('=');
    variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  const EnvMap inline_env = text ? compose_inline_environment(*text, variables, result.left_out) : EnvMap{};
  if (!result.left_out.empty()) {
    static const auto logger = log::get("detection");
    logger->warn("docker-compose.yml: not taken, as their variables are not set: {}", fmt::join(result.left_out, ", "));
  }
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
           {"env_files_found", result.env_files_found},
           {"left_out", result.left_out}};
}

}  // namespace zentrix::detection
