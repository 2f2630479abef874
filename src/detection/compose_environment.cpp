#include "detection/compose_environment.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/dotenv.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/machine.h"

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

namespace {

EnvMap process_environment() {
  EnvMap env;
  for (const auto& entry : os::merged_environment({})) {
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  return env;
}

}  // namespace

Result<EnvMap> parse_env_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(text.error());
  auto env = config::read_dotenv(*text, process_environment());
  if (env.problem) return fail(AppError::io(fmt::format("{}: {}", path.string(), *env.problem)));
  return std::move(env.values);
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

// The service a line belongs to, as the compose file's lines go: the keys one level
// below the top-level "services:" name the services; a service with "profiles:" is not
// started unless asked for.
struct ServiceTracker {
  bool in_services = false;
  std::optional<std::size_t> service_indent;
  std::size_t current = 0;  // index into `services`, valid when !services.empty()
  std::vector<std::pair<std::string, bool>> services;  // name, has profiles

  void see(std::string_view line) {
    const std::string_view trimmed = base::trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) return;
    const std::size_t indent = indentation(line);
    if (indent == 0) {
      in_services = trimmed == "services:" || trimmed.starts_with("services: ") || trimmed.starts_with("services:#");
      service_indent.reset();
      return;
    }
    if (!in_services) return;
    if (!service_indent) service_indent = indent;
    if (indent == *service_indent) {
      std::string_view name = trimmed.substr(0, trimmed.find(':'));
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
        name = name.substr(1, name.size() - 2);
      }
      services.emplace_back(std::string(name), false);
      current = services.size() - 1;
    } else if (indent > *service_indent && !services.empty() && trimmed.starts_with("profiles:")) {
      services[current].second = true;
    }
  }
};

template <class Take>
void for_each_inline_entry(std::string_view text, Take&& take) {
  ServiceTracker tracker;
  bool in_block = false;
  std::size_t block_indent = 0;
  for_each_line(text, [&](std::string_view line) {
    tracker.see(line);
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
    take(tracker.services.empty() ? std::string() : tracker.services[tracker.current].first, key, std::move(value));
  });
}

// The services that have "profiles:", wherever in the service it stands.
std::vector<std::string> profiled_services(std::string_view text) {
  ServiceTracker tracker;
  for_each_line(text, [&](std::string_view line) { tracker.see(line); });
  std::vector<std::string> names;
  for (const auto& [name, profiled] : tracker.services) {
    if (profiled) names.push_back(name);
  }
  return names;
}

}  // namespace

EnvMap compose_inline_environment(std::string_view text) {
  EnvMap env;
  for_each_inline_entry(text, [&](const std::string&, const std::string& key, std::string value) {
    env[key] = std::move(value);
  });
  return env;
}

InlineEnvironment compose_inline_environment(std::string_view text, const EnvMap& variables,
                                             const std::function<bool(std::string_view)>& unknown) {
  // Each service's own entries (a later entry of a key replaces an earlier one, as compose
  // takes it); nullopt for an entry that does not resolve.
  struct Service {
    std::string name;
    bool profiled = false;
    std::map<std::string, std::optional<std::string>> entries;
  };
  const auto profiled = profiled_services(text);
  std::vector<Service> services;
  std::vector<std::string> order;
  for_each_inline_entry(text, [&](const std::string& service, const std::string& key, std::string value) {
    auto it = std::find_if(services.begin(), services.end(), [&](const Service& s) { return s.name == service; });
    if (it == services.end()) {
      const bool has_profiles = std::find(profiled.begin(), profiled.end(), service) != profiled.end();
      it = services.insert(services.end(), Service{service, has_profiles, {}});
    }
    it->entries[key] = config::interpolate_compose_value(value, variables, unknown);
    if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
  });

  InlineEnvironment result;
  for (const auto& key : order) {
    // The services compose starts by default decide; a profiled one only when none of those has the key.
    std::vector<const Service*> deciding;
    for (const bool profiled : {false, true}) {
      for (const auto& s : services) {
        if (s.profiled == profiled && s.entries.contains(key)) deciding.push_back(&s);
      }
      if (!deciding.empty()) break;
    }
    const auto& first = deciding.front()->entries.at(key);
    const bool unresolved = std::any_of(deciding.begin(), deciding.end(),
                                        [&](const Service* s) { return !s->entries.at(key); });
    if (unresolved) {
      result.left_out.push_back(key);
      continue;
    }
    std::vector<std::string> names;
    for (const auto* s : deciding) {
      if (s->entries.at(key) != first) {
        for (const auto* n : deciding) names.push_back(n->name);
        break;
      }
    }
    if (!names.empty()) {
      result.differing.push_back({key, std::move(names)});
      continue;
    }
    result.values[key] = *first;
  }
  return result;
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

  // Placeholders take their values as compose gives them: this process's environment, and
  // below it the compose folder's .env as compose reads it.
  static const auto logger = log::get("detection");
  const EnvMap outside = process_environment();
  const fs::path dot_env_path = compose.parent_path() / ".env";
  config::DotEnv dot_env;
  if (path_exists(dot_env_path)) {
    if (auto dot_env_text = read_text_file(dot_env_path)) {
      dot_env = config::read_dotenv(*dot_env_text, outside);
    } else {
      dot_env.problem = dot_env_text.error().message;
    }
  }
  if (dot_env.problem) {
    result.env_file_problem = *dot_env.problem;
    logger->warn(".env cannot be read as compose reads it ({}); a placeholder it would fill is not taken",
                 base::escape_controls(*dot_env.problem));
  } else if (!dot_env.left_out.empty()) {
    logger->warn(".env: not taken, as their values name variables that are not set: {}",
                 fmt::join(dot_env.left_out, ", "));
  }
  EnvMap variables = dot_env.values;
  for (const auto& [name, value] : outside) variables[name] = value;
  // A variable whose .env value is not known: compose would fill something in that this
  // program cannot tell.
  const auto unknown = [&](std::string_view name) {
    if (outside.contains(std::string(name))) return false;
    if (dot_env.problem) return true;
    return std::find(dot_env.left_out.begin(), dot_env.left_out.end(), name) != dot_env.left_out.end();
  };
  auto inline_env = text ? compose_inline_environment(*text, variables, unknown) : InlineEnvironment{};
  result.left_out = std::move(inline_env.left_out);
  result.differing = std::move(inline_env.differing);
  if (!result.left_out.empty()) {
    logger->warn("docker-compose.yml: not taken, as their variables are not set: {}", fmt::join(result.left_out, ", "));
  }
  for (const auto& d : result.differing) {
    logger->warn("docker-compose.yml: {} is not taken, as the services {} give it different values", d.key,
                 fmt::join(d.services, ", "));
  }
  if (!inline_env.values.empty()) {
    logger->info("No env/ directory found, parsed {} inline variables from docker-compose.yml", inline_env.values.size());
    result.hospital_info = hospital_info_from_env(inline_env.values);
    result.database = database_credentials_from_env(inline_env.values);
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
  J differing = J::array();
  for (const auto& d : result.differing) differing.push_back(J{{"key", d.key}, {"services", d.services}});
  return J{{"env_dir", result.env_dir ? J(*result.env_dir) : J(nullptr)},
           {"hospital_info", std::move(hospital)},
           {"database", std::move(database)},
           {"network_mode", network_mode_text(result.network_mode)},
           {"platform", result.platform},
           {"env_files_found", result.env_files_found},
           {"left_out", result.left_out},
           {"differing", std::move(differing)},
           {"env_file_problem", result.env_file_problem ? J(*result.env_file_problem) : J(nullptr)}};
}

}  // namespace zentrix::detection
