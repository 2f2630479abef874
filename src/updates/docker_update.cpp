#include "updates/docker_update.h"

#include <array>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "clients/docker_client.h"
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Where the image reference of one of the service's `image:` lines lies.
struct ImageRef {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view tag;  // empty when the reference has none
};

// The reference on `line` when the line is an `image:` entry for `image` ("{registry}/{service}"),
// with offsets within the line. See compose_image_tag.
std::optional<ImageRef> image_ref_in_line(std::string_view line, std::string_view image) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < line.size() && is_blank(line[i])) ++i;
  };
  skip_blanks();
  bool keyed = false;
  for (const std::string_view key : {"image", "\"image\"", "'image'"}) {
    if (line.substr(i).starts_with(key)) {
      i += key.size();
      keyed = true;
      break;
    }
  }
  if (!keyed) return std::nullopt;
  skip_blanks();
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  ++i;
  if (i >= line.size() || !is_blank(line[i])) return std::nullopt;  // "image:x" is no entry; no value here
  skip_blanks();
  // Node properties: an anchor (&name) or a YAML tag (!name), each followed by a blank.
  while (i < line.size() && (line[i] == '&' || line[i] == '!')) {
    while (i < line.size() && !is_blank(line[i])) ++i;
    skip_blanks();
  }
  if (i >= line.size()) return std::nullopt;

  std::size_t begin = i;
  std::size_t end = i;
  std::size_t after = i;
  if (line[i] == '"' || line[i] == '\'') {
    const char quote = line[i];
    begin = i + 1;
    end = line.find(quote, begin);
    if (end == std::string_view::npos) return std::nullopt;
    after = end + 1;
    // An escape or a doubled quote would need decoding; no image reference holds one.
    if (quote == '"' && line.substr(begin, end - begin).find('\\') != std::string_view::npos) return std::nullopt;
    if (quote == '\'' && after < line.size() && line[after] == '\'') return std::nullopt;
  } else {
    // A plain value ends before a comment (a "#" after a blank) and its trailing blanks.
    for (std::size_t j = begin; j < line.size(); ++j) {
      if (line[j] == '#' && is_blank(line[j - 1])) break;
      if (!is_blank(line[j])) end = j + 1;
    }
    after = end;
  }
  // After the value: blanks, then nothing or a comment.
  std::size_t j = after;
  while (j < line.size() && is_blank(line[j])) ++j;
  if (j < line.size() && (line[j] != '#' || j == after)) return std::nullopt;

  const std::string_view value = line.substr(begin, end - begin);
  if (!value.starts_with(image)) return std::nullopt;
  std::string_view tag = value.substr(image.size());
  if (!tag.empty()) {
    if (tag.front() != ':') return std::nullopt;
    tag.remove_prefix(1);
    if (!tag.empty() && !is_image_tag(tag)) return std::nullopt;
  }
  return ImageRef{begin, end, tag};
}

// The image references of the service's lines, with offsets in the whole text.
std::vector<ImageRef> image_refs(std::string_view text, std::string_view registry, std::string_view service) {
  const std::string image = fmt::format("{}/{}", registry, service);
  std::vector<ImageRef> refs;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto ref = image_ref_in_line(line, image)) {
      ref->begin += start;
      ref->end += start;
      refs.push_back(*ref);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return refs;
}

// The tag of an image reference "host[:port]/path/name[:tag]": "latest" when it has none.
std::string_view tag_of(std::string_view image) {
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) return "latest";
  return image.substr(colon + 1);
}

Result<os::CommandOutput> run(std::vector<std::string> argv, std::string description, std::chrono::milliseconds timeout) {
  os::Command c;
  c.argv = std::move(argv);
  c.description = std::move(description);
  c.timeout = timeout;
  c.output_limit = 1 << 20;
  return os::run_command(c);
}

// run_docker_compose, giving the standard output of the run that succeeded.
Result<std::string> compose_output(const fs::path& compose_file, const std::vector<std::string>& arguments) {
  // docker runs what the file says with root's rights: asked again now, as a folder may have
  // changed hands or become a link since the save.
  if (auto checked = config::check_setting_in_use("docker_compose_path", compose_file.string()); !checked) {
    return fail(AppError::permission_denied(fmt::format("Refusing to run docker compose: {}", checked.error().message)));
  }
  std::vector<std::string> argv{"docker", "compose", "-f", compose_file.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (auto first = run(argv, "docker compose", kComposeTimeout); first && first->success()) {
    return std::move(first->stdout_text);
  }

  std::vector<std::string> legacy{"docker-compose", "-f", compose_file.string()};
  legacy.insert(legacy.end(), arguments.begin(), arguments.end());
  auto second = run(legacy, "docker-compose", kComposeTimeout);
  if (!second) return fail(AppError::docker(fmt::format("Failed to run docker compose: {}", second.error().message)));
  if (!second->success()) {
    const std::string why = second->timed_out ? "timed out" : stderr_text(*second);
    return fail(AppError::docker(fmt::format("docker compose failed: {}", why)));
  }
  return std::move(second->stdout_text);
}

// One look at a container through the engine.
struct ContainerLook {
  std::string name;
  std::string state;  // "running", "exited", "restarting", ...
  std::int64_t exit_code = 0;
  std::string run;  // its id, start time and restart count: another value is another run
  std::optional<std::string> health;  // "starting", "healthy" or "unhealthy"; none without a health check
};

Result<ContainerLook> look_at(const clients::DockerClient& docker, std::string_view name) {
  auto info = docker.inspect_container(name);
  if (!info) return fail(AppError::docker(fmt::format("the container {} cannot be found: {}", name, info.error().message)));
  try {
    const auto& state = info->at("State");
    ContainerLook look;
    look.name = info->value("Name", std::string());
    while (look.name.starts_with('/')) look.name.erase(0, 1);
    look.state = state.value("Status", std::string());
    look.exit_code = state.value("ExitCode", std::int64_t{0});
    look.run = fmt::format("{} {} {}", info->value("Id", std::string()), state.value("StartedAt", std::string()),
                           info->value("RestartCount", std::int64_t{0}));
    if (const auto health = state.find("Health"); health != state.end() && health->is_object()) {
      look.health = health->value("Status", std::string());
    }
    return look;
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::docker(fmt::format("the engine's answer about the container {} is unreadable: {}", name, e.what())));
  }
}

std::int64_t whole_seconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Watches the container of the service `key` that compose has just started, as UpdateWait
// says. The error says why it is no success.
Status wait_until_settled(const fs::path& compose, std::string_view key, const UpdateWait& wait) {
  auto docker = services::connect_docker();
  if (!docker) return fail(docker.error());
  const auto start = Clock::now();
  // Compose knows its containers of the service, whatever their names: a failed recreate
  // may leave the old one running under another name, beside the new one.
  auto listed = compose_output(compose, {"ps", "-q", std::string(key)});
  if (!listed) return fail(listed.error());
  std::istringstream ids_text(*listed);
  std::vector<std::string> ids;
  for (std::string id; ids_text >> id;) ids.push_back(id);
  if (ids.empty()) return fail(AppError::docker(fmt::format("compose runs no container of {}", key)));
  std::string watched = ids.front();
  for (const auto& id : ids) {
    if (auto look = look_at(*docker, id); look && look->state == "running") {
      watched = id;
      break;
    }
  }

  std::optional<std::string> first_run;
  for (;;) {
    const auto elapsed = Clock::now() - start;
    auto look = look_at(*docker, watched);
    if (!look) return fail(look.error());
    const std::string& name = look->name;
    if (look->state != "running") {
      return fail(AppError::docker(fmt::format("the container {} is {} (exit code {})", name, look->state, look->exit_code)));
    }
    if (!first_run) first_run = look->run;
    if (look->run != *first_run) return fail(AppError::docker(fmt::format("the container {} restarted", name)));
    if (look->health == "unhealthy") return fail(AppError::docker(fmt::format("the container {} reports itself unhealthy", name)));
    if (elapsed >= wait.settle && (!look->health || look->health == "healthy")) {
      // The listing adds what the service itself answers about its health.
      auto rows = services::list_services();
      if (!rows) return fail(rows.error());
      if (!container_is_up(*rows, name)) return fail(AppError::docker(fmt::format("the service listing does not show {} up", name)));
      return {};
    }
    if (elapsed >= wait.limit) {
      if (look->health) {
        return fail(AppError::docker(fmt::format("the container {} still reports its health as {} after {}s", name,
                                                 *look->health, whole_seconds(wait.limit))));
      }
      return fail(AppError::docker(fmt::format("the container {} has not run for {}s within {}s", name,
                                               whole_seconds(wait.settle), whole_seconds(wait.limit))));
    }
    std::this_thread::sleep_for(wait.poll);
  }
}

std::uint64_t seconds_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

UpdateRecord record_of(const DockerUpdateResult& r) {
  return UpdateRecord{r.service,     r.previous_image, r.new_image,
                      r.success,     r.rolled_back,
                      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                      r.duration_seconds, r.message};
}

void warn_unrecorded(std::string_view service, const Status& recorded) {
  if (!recorded) {
    docker_logger()->warn("Could not record the update of {} in the history: {}", service, recorded.error().to_string());
  }
}

// The compose file of an update, read under its lock.
struct ComposeFile {
  os::InterProcessLock lock;
  fs::path path;    // as configured
  fs::path target;  // what a write changes: the file a symbolic link at `path` leads to
  fs::path backup;  // the old file while an update runs
  std::string text;
};

Result<ComposeFile> open_compose() {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  const fs::path path = config->docker_compose_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(AppError::not_found(fmt::format("docker-compose.yml at {}", path.string())));
  // One update of the compose file at a time, from this process or another.
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  auto text = os::read_file(path);
  if (!text) return fail(text.error());
  return ComposeFile{std::move(*lock), path, os::write_target(path), path.string() + ".bak", std::move(*text)};
}

// The service's image lines set to `new_tag`, with the compose file locked. `settles`: the
// record of an earlier update of the service that did not finish (or whose rollback
// failed); this update, back to that one's previous image, finishes that record instead of
// adding one of its own.
Result<DockerUpdateResult> switch_image(std::string_view service, std::string_view key, std::string_view registry,
                                        const ComposeFile& compose, std::string_view new_tag, const UpdateWait& wait,
                                        const std::optional<UpdateRecord>& settles) {
  const auto start = Clock::now();
  const auto rewritten = rewrite_compose_image(compose.text, registry, service, new_tag);
  if (!rewritten) {
    return fail(AppError::invalid_config(fmt::format("{} has no image line for {}/{} that the update can rewrite",
                                                     compose.path.string(), registry, service)));
  }
  const std::string old_tag = compose_image_tag(compose.text, registry, service);
  DockerUpdateResult result;
  result.service = std::string(service);
  result.previous_image = fmt::format("{}/{}:{}", registry, service, old_tag);
  result.new_image = fmt::format("{}/{}:{}", registry, service, new_tag);
  docker_logger()->info("Updating {} from {} to {}", service, old_tag, new_tag);

  auto pulled = run({"docker", "pull", result.new_image}, "docker pull", kPullTimeout);
  if (!pulled) return fail(AppError::docker(fmt::format("Failed to pull {}: {}", result.new_image, pulled.error().message)));
  if (!pulled->success()) {
    const std::string why = pulled->timed_out ? "timed out" : stderr_text(*pulled);
    return fail(AppError::docker(fmt::format("Failed to pull {}: {}", result.new_image, why)));
  }

  // Nothing has changed yet. From here the old file is kept beside the compose file, and the
  // history knows of the update, until it has ended one way or the other: an update killed
  // half way is found there.
  std::error_code ec;
  if (auto saved = os::write_file_atomic(compose.backup, compose.text, os::kOwnerOnly); !saved) return fail(saved.error());
  UpdateRecord started;
  if (settles) {
    started = *settles;
  } else {
    DockerUpdateResult pending = result;
    pending.message = fmt::format("Update of {} from {} to {} started and has not finished", service, old_tag, new_tag);
    started = record_of(pending);
    if (auto recorded = append_update_record(started); !recorded) {
      fs::remove(compose.backup, ec);
      return fail(recorded.error());
    }
  }
  // The outcome in the history: a settled record when this update finished an earlier one
  // by going back to where that one started, else this update's own.
  const auto finish = [&](const DockerUpdateResult& outcome) {
    if (!settles) return warn_unrecorded(service, replace_update_record(started, record_of(outcome)));
    if (!outcome.success) return warn_unrecorded(service, append_update_record(record_of(outcome)));
    DockerUpdateResult settled = outcome;
    settled.previous_image = settles->previous_image;
    settled.new_image = settles->new_image;
    settled.success = false;
    settled.rolled_back = true;
    settled.message = fmt::format("Update of {} from {} to {} did not finish. Rolled back to {}.", service,
                                  tag_of(settles->previous_image), tag_of(settles->new_image), new_tag);
    warn_unrecorded(service, replace_update_record(started, record_of(settled)));
  };

  // Puts the old compose file and container back, checked like the new one. Empty when they
  // are back, else why not.
  bool restored = false;
  const auto put_back = [&]() -> std::string {
    if (auto written = os::write_file_atomic(compose.target, compose.text); !written) {
      return fmt::format("the previous compose file could not be written back ({}); it is kept as {}",
                         written.error().message, compose.backup.string());
    }
    restored = true;
    if (auto up = run_docker_compose(compose.path, {"up", "-d", std::string(key)}); !up) return up.error().message;
    if (auto settled = wait_until_settled(compose.path, key, wait); !settled) return settled.error().message;
    return {};
  };
  // A failure once the switch may have begun: the old service is put back and the update
  // ends with `error`, saying whether the way back failed too.
  const auto fall_back = [&](AppError error) -> Result<DockerUpdateResult> {
    docker_logger()->warn("Updating {} to {} failed ({}), putting {} back", service, new_tag, error.to_string(), old_tag);
    const std::string why_not = put_back();
    result.duration_seconds = seconds_since(start);
    result.rolled_back = why_not.empty();
    result.message = fmt::format("Update of {} from {} to {} failed: {}. ", service, old_tag, new_tag, error.message);
    if (why_not.empty()) {
      result.message += fmt::format("Rolled back to {}.", old_tag);
    } else {
      result.message += fmt::format("Rolling back to {} failed: {}.", old_tag, why_not);
      error.message += fmt::format(". Rolling back to {} failed: {}", old_tag, why_not);
    }
    finish(result);
    if (restored) fs::remove(compose.backup, ec);
    return fail(std::move(error));
  };

  if (auto written = os::write_file_atomic(compose.target, *rewritten); !written) {
    // A write that failed before its rename changed nothing: no update took place.
    if (auto now = os::read_file(compose.path); now && *now == compose.text) {
      if (!settles) warn_unrecorded(service, replace_update_record(started, std::nullopt));
      fs::remove(compose.backup, ec);
      return fail(written.error());
    }
    return fall_back(written.error());
  }
  if (auto stopped = run_docker_compose(compose.path, {"stop", std::string(key)}); !stopped) return fall_back(stopped.error());
  if (auto up = run_docker_compose(compose.path, {"up", "-d", std::string(key)}); !up) return fall_back(up.error());

  auto settled = wait_until_settled(compose.path, key, wait);
  if (settled) {
    result.duration_seconds = seconds_since(start);
    result.success = true;
    result.message = fmt::format("Successfully updated {} from {} to {}", service, old_tag, new_tag);
    finish(result);
    fs::remove(compose.backup, ec);
    docker_logger()->info("Update complete: {}", result.message);
    return result;
  }

  docker_logger()->warn("Service {} unhealthy after update, rolling back: {}", service, settled.error().message);
  const std::string why_not = put_back();
  result.duration_seconds = seconds_since(start);
  result.rolled_back = why_not.empty();
  result.message = fmt::format("Service {} did not become healthy within {}s. ", service, whole_seconds(wait.limit));
  result.message += why_not.empty() ? fmt::format("Rolled back to {}.", old_tag)
                                    : fmt::format("Rolling back to {} failed: {}.", old_tag, why_not);
  if (!why_not.empty()) docker_logger()->error("{}", result.message);
  finish(result);
  if (restored) fs::remove(compose.backup, ec);
  return result;
}

// The tag goes into the compose file and the pull's image reference; a rollback's comes
// from the history file.
Status check_tag(std::string_view tag) {
  if (is_image_tag(tag)) return {};
  return fail(AppError::validation(fmt::format("Invalid image tag {:?}", tag)));
}

// The tag a rollback of the service goes back to: the previous image of its newest record
// that was not rolled back. That record is returned too when it is of an update that did
// not finish (or whose rollback failed).
struct RollbackPlan {
  std::string tag;
  std::optional<UpdateRecord> settles;
};

Result<RollbackPlan> plan_rollback(std::string_view service) {
  auto history = load_update_history();
  if (!history) return fail(history.error());
  for (auto it = history->records.rbegin(); it != history->records.rend(); ++it) {
    if (it->service != service || it->rolled_back) continue;
    const std::string tag = releases::image_tag(it->previous_image);
    if (tag == "unknown") {
      return fail(AppError::validation(fmt::format("Cannot determine previous version for '{}'. Previous image: {}",
                                                   service, it->previous_image)));
    }
    if (auto valid = check_tag(tag); !valid) return fail(valid.error());
    RollbackPlan plan{tag, std::nullopt};
    if (!it->success) plan.settles = *it;
    return plan;
  }
  return fail(AppError::not_found_sentence(
      fmt::format("No previous successful update found for '{}'. Cannot rollback.", service)));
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
  const auto refs = image_refs(compose_text, registry, service);
  if (refs.empty() || refs.front().tag.empty()) return "latest";
  return std::string(refs.front().tag);
}

std::optional<std::string> rewrite_compose_image(std::string_view compose_text, std::string_view registry,
                                                 std::string_view service, std::string_view new_tag) {
  const auto refs = image_refs(compose_text, registry, service);
  if (refs.empty()) return std::nullopt;
  const std::string reference = fmt::format("{}/{}:{}", registry, service, new_tag);
  std::string out;
  std::size_t copied = 0;
  for (const auto& ref : refs) {
    out.append(compose_text.substr(copied, ref.begin - copied));
    out += reference;
    copied = ref.end;
  }
  out.append(compose_text.substr(copied));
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
  if (auto ran = compose_output(compose_file, arguments); !ran) return fail(ran.error());
  return {};
}

Result<DockerUpdateResult> update_docker_service_image(std::string_view service, std::string_view new_tag,
                                                       const UpdateWait& wait) {
  const auto key = compose_service_key(service);
  if (!key) {
    std::vector<std::string_view> names;
    for (const auto i : catalog::kModuleOrder) {
      if (catalog::kServices[i].image_updates) names.push_back(catalog::kServices[i].name);
    }
    return fail(AppError::validation(
        fmt::format("Unknown service '{}'. Valid services: {}", service, fmt::join(names, ", "))));
  }
  if (auto valid = check_tag(new_tag); !valid) return fail(valid.error());
  auto registry = image_registry();
  if (!registry) return fail(registry.error());
  auto compose = open_compose();
  if (!compose) return fail(compose.error());
  return switch_image(service, *key, *registry, *compose, new_tag, wait, std::nullopt);
}

Result<DockerUpdateResult> rollback_docker_service_image(std::string_view service, const UpdateWait& wait) {
  const auto key = compose_service_key(service);
  if (!key) return fail(AppError::validation(fmt::format("Unknown service '{}'", service)));
  auto plan = plan_rollback(service);
  if (!plan) return fail(plan.error());
  docker_logger()->info("Rolling back {} to previous tag: {}", service, plan->tag);
  auto registry = image_registry();
  if (!registry) return fail(registry.error());
  auto compose = open_compose();
  if (!compose) return fail(compose.error());
  // Another update may have ended while this one waited for the compose file.
  plan = plan_rollback(service);
  if (!plan) return fail(plan.error());
  return switch_image(service, *key, *registry, *compose, plan->tag, wait, plan->settles);
}

}  // namespace zentrix::updates
