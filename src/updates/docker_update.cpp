#include "updates/docker_update.h"

#include <array>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "catalog/services.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "releases/manifests.h"
#include "services/listing.h"
#include "updates/update_history.h"

namespace zentrix::updates {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A pull fetches a whole image over the hospital's link; compose steps stop and start one
// container.
constexpr auto kPullTimeout = 30min;
constexpr auto kComposeTimeout = 5min;

const std::shared_ptr<spdlog::logger>& docker_logger() {
  static const auto l = log::get("updates::docker");
  return l;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string stderr_text(const os::CommandOutput& out) {
  return std::string(base::trim(base::to_valid_utf8(out.stderr_text)));
}

// The rest of a trimmed compose line after "image: {registry}/{service}", when the line
// is that image (nothing after it, or a tag).
std::optional<std::string_view> image_line_rest(std::string_view line, std::string_view prefix) {
  const std::string_view trimmed = base::trim(line);
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = trimmed.substr(prefix.size());
  if (!rest.empty() && rest.front() != ':') return std::nullopt;
  return rest;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

Result<os::CommandOutput> run(std::vector<std::string> argv, std::string description, std::chrono::milliseconds timeout) {
  os::Command c;
  c.argv = std::move(argv);
  c.description = std::move(description);
  c.timeout = timeout;
  c.output_limit = 1 << 20;
  return os::run_command(c);
}

bool wait_for_container(std::string_view key, const UpdateWait& wait) {
  const auto start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= wait.limit) return false;
    std::this_thread::sleep_for(wait.poll);
    auto rows = services::list_services();
    if (!rows) {
      docker_logger()->warn("Service listing failed while waiting for {}: {}", key, rows.error().to_string());
      return false;
    }
    if (container_is_up(*rows, key)) return true;
  }
}

std::uint64_t seconds_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

void record(const DockerUpdateResult& r) {
  UpdateRecord rec{r.service,    r.previous_image, r.new_image, r.success, r.rolled_back,
                   std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                   r.duration_seconds, r.message};
  if (auto appended = append_update_record(rec); !appended) {
    docker_logger()->warn("Could not add the update of {} to the history: {}", r.service, appended.error().to_string());
  }
}

// Puts the saved compose file back (its text, atomically, mode kept).
Status restore_backup(const fs::path& compose, const fs::path& backup) {
  auto saved = os::read_file(backup);
  if (!saved) return fail(saved.error());
  return os::write_file_atomic(compose, *saved);
}

}  // namespace

bool is_registry_path(std::string_view text) {
  // host[:port] then one or more "/"-separated path parts, all lower case.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view host = text.substr(0, slash);
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
    host = host.substr(0, colon);
  }
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (const char c : host) {
    if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
  }
  std::string_view path = text.substr(slash + 1);
  if (path.empty()) return false;
  while (!path.empty()) {
    const auto next = path.find('/');
    const std::string_view part = path.substr(0, next);
    if (part.empty() || !is_lower_alnum(part.front()) || !is_lower_alnum(part.back())) return false;
    for (const char c : part) {
      if (!is_lower_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    if (next == std::string_view::npos) break;
    path = path.substr(next + 1);
    if (path.empty()) return false;
  }
  return true;
}

Result<std::string> image_registry() {
  const std::string configured = os::env_or(kImageRegistryEnv);
  if (configured.empty()) return std::string(kDefaultImageRegistry);
  if (!is_registry_path(configured)) {
    return fail(AppError::invalid_config(
        fmt::format("{} must be a registry path host[:port]/path, got {:?}", kImageRegistryEnv, configured)));
  }
  return configured;
}

bool is_image_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  const auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  if (!word(tag.front())) return false;
  for (const char c : tag) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::optional<std::string_view> compose_service_key(std::string_view service) {
  const catalog::Service* row = catalog::find(service);
  if (row == nullptr || !row->image_updates) return std::nullopt;
  return row->compose_key;
}

nlohmann::ordered_json docker_update_result_to_json(const DockerUpdateResult& r) {
  return {{"service", r.service},     {"previous_image", r.previous_image}, {"new_image", r.new_image},
          {"success", r.success},     {"rolled_back", r.rolled_back},       {"message", r.message},
          {"duration_seconds", r.duration_seconds}};
}

std::string compose_image_tag(std::string_view compose_text, std::string_view registry, std::string_view service) {
  const std::string prefix = fmt::format("image: {}/{}", registry, service);
  for (const auto line : split_lines(compose_text)) {
    const auto rest = image_line_rest(line, prefix);
    if (!rest) continue;
    if (rest->size() > 1) return std::string(rest->substr(1));
    break;
  }
  return "latest";
}

std::string rewrite_compose_image(std::string_view compose_text, std::string_view registry, std::string_view service,
                                  std::string_view new_tag) {
  const std::string prefix = fmt::format("image: {}/{}", registry, service);
  std::string out;
  bool first = true;
  for (const auto line : split_lines(compose_text)) {
    if (!first) out += '\n';
    first = false;
    if (image_line_rest(line, prefix)) {
      const auto indent = line.find_first_not_of(" \t");
      out.append(line.substr(0, indent));
      out += fmt::format("{}:{}", prefix, new_tag);
    } else {
      out.append(line);
    }
  }
  return out;
}

bool container_is_up(const std::vector<services::ServiceInfo>& rows, std::string_view container_name) {
  for (const auto& row : rows) {
    if (row.container_name != container_name) continue;
    return row.status == services::ServiceStatus::Running && row.health != services::ServiceHealth::Unhealthy;
  }
  return false;
}

Status run_docker_compose(const fs::path& compose_file, const std::vector<std::string>& arguments) {
  // docker runs what the file says with root's rights: asked again now, as a folder may have
  // changed hands or become a link since the save.
  if (auto checked = config::check_setting_in_use("docker_compose_path", compose_file.string()); !checked) {
    return fail(AppError::permission_denied(fmt::format("Refusing to run docker compose: {}", checked.error().message)));
  }
  std::vector<std::string> argv{"docker", "compose", "-f", compose_file.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (auto first = run(argv, "docker compose", kComposeTimeout); first && first->success()) return {};

  std::vector<std::string> legacy{"docker-compose", "-f", compose_file.string()};
  legacy.insert(legacy.end(), arguments.begin(), arguments.end());
  auto second = run(legacy, "docker-compose", kComposeTimeout);
  if (!second) return fail(AppError::docker(fmt::format("Failed to run docker compose: {}", second.error().message)));
  if (!second->success()) {
    const std::string why = second->timed_out ? "timed out" : stderr_text(*second);
    return fail(AppError::docker(fmt::format("docker compose failed: {}", why)));
  }
  return {};
}

Result<DockerUpdateResult> update_docker_service_image(std::string_view service, std::string_view new_tag,
                                                       const UpdateWait& wait) {
  const auto start = Clock::now();
  const auto key_view = compose_service_key(service);
  if (!key_view) {
    std::vector<std::string_view> names;
    for (const auto i : catalog::kModuleOrder) {
      if (catalog::kServices[i].image_updates) names.push_back(catalog::kServices[i].name);
    }
    return fail(AppError::validation(
        fmt::format("Unknown service '{}'. Valid services: {}", service, fmt::join(names, ", "))));
  }
  const std::string key(*key_view);
  // The tag goes into the compose file and the pull's image reference.
  if (!is_image_tag(new_tag)) return fail(AppError::validation(fmt::format("Invalid image tag {:?}", new_tag)));
  auto registry = image_registry();
  if (!registry) return fail(registry.error());
  auto config = config::load_config();
  if (!config) return fail(config.error());
  const fs::path compose = config->docker_compose_path;
  std::error_code ec;
  if (!fs::exists(compose, ec)) return fail(AppError::not_found(fmt::format("docker-compose.yml at {}", compose.string())));

  // One update of the compose file at a time, from this process or another.
  auto lock = os::InterProcessLock::acquire(compose);
  if (!lock) return fail(lock.error());
  auto text = os::read_file(compose);
  if (!text) return fail(text.error());

  const std::string old_tag = compose_image_tag(*text, *registry, service);
  DockerUpdateResult result;
  result.service = std::string(service);
  result.previous_image = fmt::format("{}/{}:{}", *registry, service, old_tag);
  result.new_image = fmt::format("{}/{}:{}", *registry, service, new_tag);
  docker_logger()->info("Updating {} from {} to {}", service, old_tag, new_tag);

  const fs::path backup = compose.string() + ".bak";
  fs::copy_file(compose, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(AppError::io(ec));

  auto pulled = run({"docker", "pull", result.new_image}, "docker pull", kPullTimeout);
  if (!pulled) return fail(AppError::docker(fmt::format("Failed to pull {}: {}", result.new_image, pulled.error().message)));
  if (!pulled->success()) {
    fs::remove(backup, ec);
    const std::string why = pulled->timed_out ? "timed out" : stderr_text(*pulled);
    return fail(AppError::docker(fmt::format("Failed to pull {}: {}", result.new_image, why)));
  }

  if (auto stopped = run_docker_compose(compose, {"stop", key}); !stopped) return fail(stopped.error());
  if (auto written = os::write_file_atomic(compose, rewrite_compose_image(*text, *registry, service, new_tag));
      !written) {
    return fail(written.error());
  }
  if (auto up = run_docker_compose(compose, {"up", "-d", key}); !up) {
    // The old service was stopped for this update: bring it back as it was.
    docker_logger()->warn("Starting {} on {} failed, restoring the previous compose file", service, result.new_image);
    if (auto restored = restore_backup(compose, backup); !restored) return fail(restored.error());
    if (auto again = run_docker_compose(compose, {"up", "-d", key}); !again) {
      docker_logger()->warn("Restarting {} on its previous image failed: {}", service, again.error().to_string());
    }
    fs::remove(backup, ec);
    return fail(up.error());
  }

  const bool up = wait_for_container(key, wait);
  result.duration_seconds = seconds_since(start);
  if (up) {
    fs::remove(backup, ec);
    result.success = true;
    result.message = fmt::format("Successfully updated {} from {} to {}", service, old_tag, new_tag);
    record(result);
    docker_logger()->info("Update complete: {}", result.message);
    return result;
  }

  docker_logger()->warn("Service {} unhealthy after update, rolling back", service);
  if (auto restored = restore_backup(compose, backup); !restored) return fail(restored.error());
  (void)run_docker_compose(compose, {"up", "-d", key});
  result.rolled_back = true;
  result.message = fmt::format("Service {} did not become healthy within {}s. Rolled back to {}.", service,
                               std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count(), old_tag);
  record(result);
  fs::remove(backup, ec);
  return result;
}

Result<DockerUpdateResult> rollback_docker_service_image(std::string_view service, const UpdateWait& wait) {
  if (!compose_service_key(service)) return fail(AppError::validation(fmt::format("Unknown service '{}'", service)));
  auto history = load_update_history();
  if (!history) return fail(history.error());
  const UpdateRecord* last = nullptr;
  for (auto it = history->records.rbegin(); it != history->records.rend(); ++it) {
    if (it->service == service && it->success && !it->rolled_back) {
      last = &*it;
      break;
    }
  }
  if (!last) {
    return fail(AppError::not_found_sentence(
        fmt::format("No previous successful update found for '{}'. Cannot rollback.", service)));
  }
  const std::string tag = releases::image_tag(last->previous_image);
  if (tag == "unknown") {
    return fail(AppError::validation(fmt::format("Cannot determine previous version for '{}'. Previous image: {}",
                                                 service, last->previous_image)));
  }
  docker_logger()->info("Rolling back {} to previous tag: {}", service, tag);
  return update_docker_service_image(service, tag, wait);
}

}  // namespace zentrix::updates
