#include "updates/docker_update.h"

#include <algorithm>
#include <array>
#include <ranges>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "clients/docker_client.h"
#include "catalog/services.h"
#include "config/change_outcome.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "releases/manifests.h"
#include "services/compose_run.h"
#include "services/control.h"
#include "services/listing.h"
#include "services/update_trial.h"
#include "updates/update_history.h"
#include "updates/update_trials.h"

namespace zentrix::updates {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A pull fetches a whole image over the hospital's link.
constexpr auto kPullTimeout = 30min;

const std::shared_ptr<spdlog::logger>& docker_logger() {
  static const auto l = log::get("updates::docker");
  return l;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string stderr_text(const os::CommandOutput& out) {
  return std::string(base::trim(base::to_valid_utf8(out.stderr_text)));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text's lines without their line ends (a carriage return before a line feed is not
// part of the line), and where each begins.
struct TextLine {
  std::size_t start = 0;
  std::string_view text;
};

std::vector<TextLine> lines_of(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({start, line});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::size_t indent_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// Where the value of an `image:` entry (the key maybe quoted) begins, blanks skipped.
std::optional<std::size_t> image_value_start(std::string_view line) {
  std::size_t i = indent_of(line);
  bool keyed = false;
  for (const std::string_view key : {"image", "\"image\"", "'image'"}) {
    if (line.substr(i).starts_with(key)) {
      i += key.size();
      keyed = true;
      break;
    }
  }
  if (!keyed) return std::nullopt;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  ++i;
  if (i >= line.size() || !is_blank(line[i])) return std::nullopt;  // "image:x" is no entry; no value here
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// Whether nothing but blanks, or blanks and then a comment, follows `from`; a comment
// needs a blank between it and what ends at `from`.
bool only_comment_after(std::string_view line, std::size_t from) {
  std::size_t j = from;
  while (j < line.size() && is_blank(line[j])) ++j;
  return j == line.size() || (line[j] == '#' && j != from);
}

// Where the image reference of one of the service's `image:` lines lies.
struct ImageRef {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view tag;     // empty when the reference has none
  std::string_view anchor;  // the line's anchor name ("&name"), if it has one
  std::size_t line = 0;     // the line's index in the text
};

// The reference on `line` when the line is an `image:` entry for `image` ("{registry}/{service}"),
// with offsets within the line. See compose_image_tag.
std::optional<ImageRef> image_ref_in_line(std::string_view line, std::string_view image) {
  const auto value = image_value_start(line);
  if (!value) return std::nullopt;
  std::size_t i = *value;
  // Node properties: an anchor (&name) or a YAML tag (!name), each followed by a blank.
  std::string_view anchor;
  while (i < line.size() && (line[i] == '&' || line[i] == '!')) {
    const std::size_t from = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (line[from] == '&') anchor = line.substr(from + 1, i - from - 1);
    while (i < line.size() && is_blank(line[i])) ++i;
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
  if (!only_comment_after(line, after)) return std::nullopt;

  const std::string_view reference = line.substr(begin, end - begin);
  if (!reference.starts_with(image)) return std::nullopt;
  std::string_view tag = reference.substr(image.size());
  if (!tag.empty()) {
    if (tag.front() != ':') return std::nullopt;
    tag.remove_prefix(1);
    if (!tag.empty() && !is_image_tag(tag)) return std::nullopt;
  }
  return ImageRef{begin, end, tag, anchor, 0};
}

// The anchor name when `line` is an `image:` entry whose value is only an alias ("*name").
std::optional<std::string_view> image_alias_in_line(std::string_view line) {
  const auto value = image_value_start(line);
  if (!value || *value >= line.size() || line[*value] != '*') return std::nullopt;
  std::size_t end = *value + 1;
  while (end < line.size() && !is_blank(line[end])) ++end;
  if (end == *value + 1 || !only_comment_after(line, end)) return std::nullopt;
  return line.substr(*value + 1, end - *value - 1);
}

// The image references of the service's lines, with offsets in the whole text.
std::vector<ImageRef> image_refs(const std::vector<TextLine>& lines, std::string_view registry,
                                 std::string_view service) {
  const std::string image = fmt::format("{}/{}", registry, service);
  std::vector<ImageRef> refs;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (auto ref = image_ref_in_line(lines[n].text, image)) {
      ref->begin += lines[n].start;
      ref->end += lines[n].start;
      ref->line = n;
      refs.push_back(*ref);
    }
  }
  return refs;
}

bool is_blank_or_comment(std::string_view line) {
  const std::size_t i = indent_of(line);
  return i == line.size() || line[i] == '#';
}

// The key of a line that opens a block: "key:" (the key maybe quoted) with nothing after
// the colon but blanks or a comment.
std::optional<std::string_view> block_key(std::string_view line) {
  const std::size_t i = indent_of(line);
  std::string_view key;
  std::size_t colon = 0;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    const auto close = line.find(line[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    key = line.substr(i + 1, close - i - 1);
    colon = close + 1;
    while (colon < line.size() && is_blank(line[colon])) ++colon;
    if (colon >= line.size() || line[colon] != ':') return std::nullopt;
  } else {
    colon = i;
    while (colon < line.size() && !(line[colon] == ':' && (colon + 1 == line.size() || is_blank(line[colon + 1])))) {
      ++colon;
    }
    if (colon >= line.size()) return std::nullopt;
    key = base::trim(line.substr(i, colon - i));
  }
  if (key.empty() || !only_comment_after(line, colon + 1)) return std::nullopt;
  return key;
}

// The compose service a line stands in: the block that holds it directly, when that block
// is one of the top-level `services:`.
std::optional<std::string> service_of_line(const std::vector<TextLine>& lines, std::size_t at) {
  std::size_t inner = indent_of(lines[at].text);
  std::optional<std::string_view> key;
  for (std::size_t n = at; n-- > 0;) {
    const std::string_view line = lines[n].text;
    if (is_blank_or_comment(line)) continue;
    const std::size_t indent = indent_of(line);
    if (indent >= inner) continue;
    const auto opened = block_key(line);
    if (!opened) return std::nullopt;
    if (!key) {
      key = opened;
      inner = indent;
      continue;
    }
    if (indent == 0 && *opened == "services") return std::string(*key);
    return std::nullopt;
  }
  return std::nullopt;
}

// The text with the references of the service's lines set to `tags`, one for each line in
// file order, or the first for all when their number differs. None without such a line.
std::optional<std::string> with_tags(std::string_view text, std::string_view registry, std::string_view service,
                                     const std::vector<std::string>& tags) {
  const auto refs = image_refs(lines_of(text), registry, service);
  if (refs.empty() || tags.empty()) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t n = 0; n < refs.size(); ++n) {
    const std::string& tag = tags.size() == refs.size() ? tags[n] : tags.front();
    out.append(text.substr(copied, refs[n].begin - copied));
    out += fmt::format("{}/{}:{}", registry, service, tag);
    copied = refs[n].end;
  }
  out.append(text.substr(copied));
  return out;
}

// The tag of an image reference "host[:port]/path/name[:tag]": "latest" when it has none.
std::string_view tag_of(std::string_view image) {
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) return "latest";
  return image.substr(colon + 1);
}

// One look at a container through the engine.
struct ContainerLook {
  std::string name;
  std::string state;  // "running", "exited", "restarting", ...
  std::string image;  // the reference it was made from
  std::int64_t exit_code = 0;
  std::string run;  // its id, start time and restart count: another value is another run
  std::int64_t restarts = 0;  // the engine's restarts after an exit since the last start by hand
  std::optional<std::string> health;  // "starting", "healthy" or "unhealthy"; none without a health check
  std::optional<base::SysTime> created;  // when the engine made it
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
    if (const auto config = info->find("Config"); config != info->end() && config->is_object()) {
      look.image = config->value("Image", std::string());
    }
    look.created = base::parse_rfc3339(info->value("Created", std::string()));
    look.exit_code = state.value("ExitCode", std::int64_t{0});
    look.restarts = info->value("RestartCount", std::int64_t{0});
    look.run = fmt::format("{} {} {}", info->value("Id", std::string()), state.value("StartedAt", std::string()),
                           look.restarts);
    if (const auto health = state.find("Health"); health != state.end() && health->is_object()) {
      look.health = health->value("Status", std::string());
    }
    return look;
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::docker(fmt::format("the engine's answer about the container {} is unreadable: {}", name, e.what())));
  }
}

std::int64_t whole_seconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// What compose has of the service `key`, by container id; `all`: stopped containers too.
Result<std::vector<std::string>> compose_container_ids(const fs::path& compose, std::string_view key, bool all) {
  std::vector<std::string> arguments{"ps"};
  if (all) arguments.emplace_back("-a");
  arguments.emplace_back("-q");
  arguments.emplace_back(key);
  auto listed = services::compose_output(compose, arguments);
  if (!listed) return fail(listed.error());
  std::istringstream text(*listed);
  std::vector<std::string> ids;
  for (std::string id; text >> id;) ids.push_back(id);
  return ids;
}

// What makes a watched container no success: it is not running, is another run than
// `run` (when given) or reports itself unhealthy. None while it is fine.
std::optional<std::string> trouble_of(const ContainerLook& look, const std::optional<std::string>& run) {
  if (look.state != "running") {
    return fmt::format("the container {} is {} (exit code {})", look.name, look.state, look.exit_code);
  }
  if (run && look.run != *run) return fmt::format("the container {} restarted", look.name);
  if (look.health == "unhealthy") return fmt::format("the container {} reports itself unhealthy", look.name);
  return std::nullopt;
}

// Watches the containers of the compose services `keys` that compose has just started, as
// UpdateWait says. The error says why it is no success.
Status wait_until_settled(const fs::path& compose, const std::vector<std::string>& keys, const UpdateWait& wait) {
  auto docker = services::connect_docker();
  if (!docker) return fail(docker.error());
  // Compose knows its containers of a service, whatever their names: a failed recreate may
  // leave the old one running under another name, beside the new one. The one compose made
  // last is watched, running or not: the old one running says nothing of the new.
  std::vector<std::string> watched;
  for (const auto& key : keys) {
    auto ids = compose_container_ids(compose, key, true);
    if (!ids) return fail(ids.error());
    if (ids->empty()) return fail(AppError::docker(fmt::format("compose has no container of {}", key)));
    std::string pick = ids->front();
    std::optional<base::SysTime> newest;
    for (const auto& id : *ids) {
      auto look = look_at(*docker, id);
      if (look && look->created && (!newest || *look->created > *newest)) {
        newest = look->created;
        pick = id;
      }
    }
    watched.push_back(std::move(pick));
  }

  // The settle time is time the containers were seen running, and the limit time they were
  // looked at: both begin with the first look, never before (asking compose may take
  // seconds on a busy machine).
  const auto start = Clock::now();
  std::vector<std::optional<std::string>> first_run(watched.size());
  for (;;) {
    const auto elapsed = Clock::now() - start;
    bool settled = elapsed >= wait.settle;
    std::optional<ContainerLook> unsure;  // one whose health check has not said "healthy" yet
    std::vector<std::string> names;
    for (std::size_t n = 0; n < watched.size(); ++n) {
      auto look = look_at(*docker, watched[n]);
      if (!look) return fail(look.error());
      // Stopped by hand since its start: the operator's, and no fault of the image.
      if (look->state != "running" && services::is_manually_stopped(look->name)) continue;
      if (!first_run[n]) first_run[n] = look->run;
      if (auto trouble = trouble_of(*look, first_run[n])) return fail(AppError::docker(*trouble));
      if (look->health && look->health != "healthy") {
        settled = false;
        unsure = *look;
      }
      names.push_back(look->name);
    }
    if (names.empty()) return {};
    if (settled) {
      // The listing adds what the service itself answers about its health.
      auto rows = services::list_services();
      if (!rows) return fail(rows.error());
      for (const auto& name : names) {
        if (!container_is_up(*rows, name)) {
          return fail(AppError::docker(fmt::format("the service listing does not show {} up", name)));
        }
      }
      return {};
    }
    if (elapsed >= wait.limit) {
      if (unsure) {
        return fail(AppError::docker(fmt::format("the container {} still reports its health as {} after {}s",
                                                 unsure->name, *unsure->health, whole_seconds(wait.limit))));
      }
      return fail(AppError::docker(fmt::format("the container {} has not run for {}s within {}s", names.front(),
                                               whole_seconds(wait.settle), whole_seconds(wait.limit))));
    }
    std::this_thread::sleep_for(wait.poll);
  }
}

std::uint64_t seconds_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

base::SysTime now_time() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

UpdateRecord record_of(const DockerUpdateResult& r, std::optional<base::SysTime> trial_until = std::nullopt) {
  return UpdateRecord{r.service, r.previous_image,     r.new_image, r.success,  r.rolled_back,
                      now_time(), r.duration_seconds, r.message,   trial_until, {},       false};
}

// The end of the trial of an update that settles now; none without a trial.
std::optional<base::SysTime> trial_from_now(const UpdateWait& wait) {
  if (wait.trial <= std::chrono::seconds::zero()) return std::nullopt;
  return now_time() + wait.trial;
}

void warn_unrecorded(std::string_view service, const Status& recorded) {
  if (!recorded) {
    docker_logger()->warn("Could not record the update of {} in the history: {}", service, recorded.error().to_string());
  }
}

// An update's record until it ends.
std::string pending_message(std::string_view service, std::string_view old_tag, std::string_view new_tag) {
  return fmt::format("Update of {} from {} to {} started and has not finished", service, old_tag, new_tag);
}

// A trial's rollback was noted and never got its outcome: it was cut off.
bool is_cut_off_rollback(const UpdateRecord& r) { return r.success && !r.rolled_back && !r.rollback.empty(); }

bool is_unfinished(const UpdateRecord& r) {
  return !r.success && !r.rolled_back &&
         r.message == pending_message(r.service, tag_of(r.previous_image), tag_of(r.new_image));
}

std::optional<UpdateRecord> newest_record(const std::vector<UpdateRecord>& records, std::string_view service) {
  const auto found = std::ranges::find(records | std::views::reverse, service, &UpdateRecord::service);
  if (found == std::ranges::end(records | std::views::reverse)) return std::nullopt;
  return *found;
}

// The newest record of each service, in history order, when `pick` takes it.
std::vector<UpdateRecord> newest_records(const std::vector<UpdateRecord>& records,
                                         const std::function<bool(const UpdateRecord&)>& pick) {
  std::vector<UpdateRecord> out;
  std::set<std::string, std::less<>> seen;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (seen.insert(it->service).second && pick(*it)) out.push_back(*it);
  }
  std::ranges::reverse(out);
  return out;
}

// The compose file of an update, locked: one update of it at a time, from this process or
// another. Its text is read when it is needed, as it is then.
struct ComposeFile {
  os::InterProcessLock lock;
  fs::path path;    // as configured
  fs::path target;  // what a write changes: the file a symbolic link at `path` leads to
  fs::path backup;  // the previous file while an update runs
};

ComposeFile locked_compose(os::InterProcessLock lock, const fs::path& path) {
  return ComposeFile{std::move(lock), path, os::write_target(path), path.string() + ".bak"};
}

Result<ComposeFile> open_compose() {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  const fs::path path = config->docker_compose_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(AppError::not_found(fmt::format("docker-compose.yml at {}", path.string())));
  auto lock = os::InterProcessLock::acquire(path);
  if (!lock) return fail(lock.error());
  return locked_compose(std::move(*lock), path);
}

std::string tag_or_latest(const ImageRef& ref) { return ref.tag.empty() ? std::string("latest") : std::string(ref.tag); }

// What the compose text says of the service's image: the tag of each of its lines, in
// file order, and the compose services they give their image (`key` among them).
struct ServiceImage {
  std::vector<std::string> tags;
  std::vector<std::string> keys;
  bool all_at(std::string_view tag) const {
    return std::ranges::all_of(tags, [&](const std::string& t) { return t == tag; });
  }
};

Result<ServiceImage> service_image(const fs::path& path, std::string_view text, std::string_view registry,
                                   std::string_view service, std::string_view key) {
  const auto refs = image_refs(lines_of(text), registry, service);
  if (refs.empty()) {
    return fail(AppError::invalid_config(
        fmt::format("{} has no image line for {}/{} that the update can rewrite", path.string(), registry, service)));
  }
  auto keys = compose_services_of_image(text, registry, service);
  if (!keys) {
    return fail(AppError::invalid_config(
        fmt::format("{}: {}; the update cannot tell which containers it changes", path.string(), keys.error())));
  }
  if (std::ranges::find(*keys, key) == keys->end()) {
    return fail(AppError::invalid_config(
        fmt::format("{} has no image line for {}/{} in its service {}", path.string(), registry, service, key)));
  }
  ServiceImage image;
  for (const auto& ref : refs) image.tags.push_back(tag_or_latest(ref));
  image.keys = std::move(*keys);
  return image;
}

// The tag of the service's image a container of `keys` was made from, when that is another
// than `file_tag` (what the compose file names): the file was changed without the
// containers (an update cut short by the engine's restart, a hand edit not yet applied).
// An update then starts from what runs. None when they agree or the engine cannot tell.
std::optional<std::string> tag_that_runs_instead(const fs::path& compose, const std::vector<std::string>& keys,
                                                 std::string_view registry, std::string_view service,
                                                 std::string_view file_tag) {
  auto docker = services::connect_docker();
  if (!docker) return std::nullopt;
  const std::string image = fmt::format("{}/{}:", registry, service);
  for (const auto& key : keys) {
    auto ids = compose_container_ids(compose, key, true);
    if (!ids) return std::nullopt;
    for (const auto& id : *ids) {
      auto look = look_at(*docker, id);
      if (!look || !look->image.starts_with(image)) continue;
      const std::string_view tag = tag_of(look->image);
      if (tag != file_tag) return std::string(tag);
    }
  }
  return std::nullopt;
}

// Whether a container compose has of the service `key` was stopped by hand.
Result<bool> stopped_by_hand(const clients::DockerClient& docker, const fs::path& compose, const std::string& key) {
  auto ids = compose_container_ids(compose, key, true);
  if (!ids) return fail(ids.error());
  for (const auto& id : *ids) {
    auto look = look_at(docker, id);
    if (!look) return fail(look.error());
    if (services::is_manually_stopped(look->name)) return true;
  }
  return false;
}

// `compose stop` of the services when asked, then `compose up -d`, in the turn that every
// start and stop of a service takes, and with no start from the watchdog or the boot start
// between (hold_compose_containers). A service stopped by hand is made again on the file's
// image but not started: it stays stopped until an operator starts it. The services left
// stopped so, in `keys` order.
Result<std::vector<std::string>> start_services(std::string_view service, const fs::path& compose,
                                                const std::vector<std::string>& keys, bool stop_first) {
  auto turn = services::service_action_turn(service);
  if (!turn) return fail(AppError::internal_sentence(std::move(turn.error())));
  auto held = services::hold_compose_containers(compose);
  if (!held) return fail(held.error());
  auto docker = services::connect_docker();
  if (!docker) return fail(docker.error());
  std::vector<std::string> started;
  std::vector<std::string> left;
  for (const auto& key : keys) {
    auto marked = stopped_by_hand(*docker, compose, key);
    if (!marked) return fail(marked.error());
    (*marked ? left : started).push_back(key);
  }
  if (stop_first) {
    std::vector<std::string> stop{"stop"};
    stop.insert(stop.end(), keys.begin(), keys.end());
    if (auto stopped = run_docker_compose(compose, stop); !stopped) return fail(stopped.error());
  }
  if (!left.empty()) {
    std::vector<std::string> made{"up", "--no-start", "--no-deps"};
    made.insert(made.end(), left.begin(), left.end());
    if (auto done = run_docker_compose(compose, made); !done) return fail(done.error());
    docker_logger()->info("{} stopped by hand: made again on the new image, not started", fmt::join(left, ", "));
  }
  if (!started.empty()) {
    std::vector<std::string> up{"up", "-d", "--no-deps"};
    up.insert(up.end(), started.begin(), started.end());
    if (auto done = run_docker_compose(compose, up); !done) return fail(done.error());
  }
  return left;
}

// `keys` without `left`.
std::vector<std::string> keys_started(const std::vector<std::string>& keys, const std::vector<std::string>& left) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (std::ranges::find(left, key) == left.end()) out.push_back(key);
  }
  return out;
}

// Starts the services of `keys` (start_services) and watches those it started.
Result<std::vector<std::string>> start_and_settle(std::string_view service, const fs::path& compose,
                                                  const std::vector<std::string>& keys, bool stop_first,
                                                  const UpdateWait& wait) {
  auto left = start_services(service, compose, keys, stop_first);
  if (!left) return fail(left.error());
  if (const auto watched = keys_started(keys, *left); !watched.empty()) {
    if (auto settled = wait_until_settled(compose, watched, wait); !settled) return fail(settled.error());
  }
  return left;
}

// "; not started (stopped by hand)", naming the compose services when only some were left.
std::string left_note(const std::vector<std::string>& keys, const std::vector<std::string>& left) {
  if (left.empty()) return {};
  if (left.size() == keys.size()) return "; not started (stopped by hand)";
  return fmt::format("; {} not started (stopped by hand)", fmt::join(left, ", "));
}

// Sets the service's lines back to `tags` in the file as it is now (a hand edit made
// meanwhile stays), then starts and watches the containers of `keys`. Empty when they are
// back and settled, else why not; `written`: the file names the previous images again.
std::string put_back(const ComposeFile& compose, std::string_view registry, std::string_view service,
                     const std::vector<std::string>& tags, const std::vector<std::string>& keys, const UpdateWait& wait,
                     bool& written) {
  written = false;
  const auto unwritten = [&](const std::string& why) {
    std::error_code ec;
    std::string text = fmt::format("the previous compose file could not be written back ({})", why);
    if (fs::exists(compose.backup, ec)) text += fmt::format("; it is kept as {}", compose.backup.string());
    return text;
  };
  auto now = os::read_file(compose.path);
  if (!now) return unwritten(now.error().message);
  const auto text = with_tags(*now, registry, service, tags);
  if (!text) return unwritten(fmt::format("it has no image line for {}/{} any more", registry, service));
  if (*text != *now) {
    if (auto saved = os::write_file_atomic(compose.target, *text, os::kOwnerOnly); !saved) {
      return unwritten(saved.error().message);
    }
  }
  written = true;
  if (auto up = start_and_settle(service, compose.path, keys, false, wait); !up) return up.error().message;
  return {};
}

// " (compose services a, b)" when the image lines serve more than the service's own.
std::string services_note(const std::vector<std::string>& keys) {
  return keys.size() > 1 ? fmt::format(" (compose services {})", fmt::join(keys, ", ")) : std::string();
}

// The service's lines set to `new_tag`, with the compose file locked. `settles`: the record
// of an earlier update of the service that did not finish (or whose rollback failed); this
// update, back to that one's previous image, finishes that record instead of adding one of
// its own. `on_trial`: once settled, the new image is on trial for the wait's trial time.
Result<DockerUpdateResult> switch_image(std::string_view service, std::string_view key, std::string_view registry,
                                        const ComposeFile& compose, std::string_view new_tag, const UpdateWait& wait,
                                        const std::optional<UpdateRecord>& settles, bool on_trial) {
  const auto start = Clock::now();
  DockerUpdateResult result;
  result.service = std::string(service);
  result.new_image = fmt::format("{}/{}:{}", registry, service, new_tag);
  // Nothing to do: said, and nothing is pulled, stopped or recorded.
  const auto already = [&] {
    DockerUpdateResult same = result;
    same.previous_image = result.new_image;
    same.success = true;
    same.message = fmt::format("{} is already at {}; nothing was changed", service, new_tag);
    docker_logger()->info("{}", same.message);
    return same;
  };
  // What the file names, or what runs when the containers were made from another image.
  // The containers are looked at once, before the pull: the file's second reading is
  // followed by its write at once, so that a hand edit made meanwhile is not lost.
  std::optional<std::string> runs;
  const auto image_now = [&](const std::string& text, bool look) -> Result<ServiceImage> {
    auto named = service_image(compose.path, text, registry, service, key);
    if (!named) return fail(named.error());
    if (look) runs = tag_that_runs_instead(compose.path, named->keys, registry, service, named->tags.front());
    if (runs && *runs != named->tags.front()) {
      docker_logger()->warn("{}: the compose file names {} but its containers run {}; the update starts from {}",
                            service, named->tags.front(), *runs, *runs);
      named->tags.assign(named->tags.size(), *runs);
    }
    return named;
  };
  auto text = os::read_file(compose.path);
  if (!text) return fail(text.error());
  auto image = image_now(*text, true);
  if (!image) return fail(image.error());
  if (!settles && image->all_at(new_tag)) return already();
  docker_logger()->info("Updating {} from {} to {}", service, image->tags.front(), new_tag);

  auto pulled = services::run_docker_tool({"docker", "pull", result.new_image}, "docker pull", kPullTimeout);
  if (!pulled) return fail(AppError::docker(fmt::format("Failed to pull {}: {}", result.new_image, pulled.error().message)));
  if (!pulled->success()) {
    const std::string why = pulled->timed_out ? "timed out" : stderr_text(*pulled);
    return fail(AppError::docker(fmt::format("Failed to pull {}: {}", result.new_image, why)));
  }

  // The file as it is now: a hand edit made during the pull stays, only the references change.
  text = os::read_file(compose.path);
  if (!text) return fail(text.error());
  image = image_now(*text, false);
  if (!image) return fail(image.error());
  if (!settles && image->all_at(new_tag)) return already();
  const std::string old_tag = image->tags.front();
  const std::vector<std::string>& keys = image->keys;
  result.previous_image = fmt::format("{}/{}:{}", registry, service, old_tag);
  const std::string rewritten = with_tags(*text, registry, service, {std::string(new_tag)}).value_or(*text);

  // Nothing has changed yet. From here the old file is kept beside the compose file, and the
  // history knows of the update, until it has ended one way or the other: an update killed
  // half way is found there.
  std::error_code ec;
  if (auto saved = os::write_file_atomic(compose.backup, *text, os::kOwnerOnly); !saved) return fail(saved.error());
  UpdateRecord started;
  if (settles) {
    started = *settles;
  } else {
    DockerUpdateResult pending = result;
    pending.message = pending_message(service, old_tag, new_tag);
    started = record_of(pending);
    if (auto recorded = append_update_record(started); !recorded) {
      fs::remove(compose.backup, ec);
      return fail(recorded.error());
    }
  }
  // The outcome in the history: a settled record when this update finished an earlier one
  // by going back to where that one started, else this update's own.
  const auto finish = [&](const DockerUpdateResult& outcome) {
    if (!settles) {
      const auto trial = on_trial && outcome.success ? trial_from_now(wait) : std::nullopt;
      return warn_unrecorded(service, replace_update_record(started, record_of(outcome, trial)));
    }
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

  bool restored = false;
  // A failure once the switch may have begun: the old service is put back and the update
  // ends with `error`, saying whether the way back failed too.
  const auto fall_back = [&](AppError error) -> Result<DockerUpdateResult> {
    docker_logger()->warn("Updating {} to {} failed ({}), putting {} back", service, new_tag, error.to_string(), old_tag);
    const std::string why_not = put_back(compose, registry, service, image->tags, keys, wait, restored);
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

  if (auto written = os::write_file_atomic(compose.target, rewritten, os::kOwnerOnly); !written) {
    // A write that failed before its rename changed nothing: no update took place.
    if (auto now = os::read_file(compose.path); now && *now == *text) {
      if (!settles) warn_unrecorded(service, replace_update_record(started, std::nullopt));
      fs::remove(compose.backup, ec);
      return fail(written.error());
    }
    return fall_back(written.error());
  }
  auto up = start_services(service, compose.path, keys, true);
  if (!up) return fall_back(up.error());

  const auto watched = keys_started(keys, *up);
  auto settled = watched.empty() ? Status{} : wait_until_settled(compose.path, watched, wait);
  if (settled) {
    result.duration_seconds = seconds_since(start);
    result.success = true;
    result.message = fmt::format("Successfully updated {} from {} to {}{}{}", service, old_tag, new_tag,
                                 services_note(keys), left_note(keys, *up));
    finish(result);
    fs::remove(compose.backup, ec);
    docker_logger()->info("Update complete: {}", result.message);
    return result;
  }

  docker_logger()->warn("Service {} unhealthy after update, rolling back: {}", service, settled.error().message);
  const std::string why_not = put_back(compose, registry, service, image->tags, keys, wait, restored);
  result.duration_seconds = seconds_since(start);
  result.rolled_back = why_not.empty();
  // The reason says how long was waited when the wait ran out; one that ended it sooner
  // (an exit, an engine that went away) is said as it is.
  result.message = fmt::format("Service {} did not become healthy: {}. ", service, settled.error().message);
  result.message += why_not.empty() ? fmt::format("Rolled back to {}.", old_tag)
                                    : fmt::format("Rolling back to {} failed: {}.", old_tag, why_not);
  if (!why_not.empty()) docker_logger()->error("{}", result.message);
  finish(result);
  if (restored) fs::remove(compose.backup, ec);
  return result;
}

// The tags the service's lines had before the update of `record`: those of the copy kept
// beside the compose file when it is that update's (its first line names the update's
// previous image), else that image's tag for every line.
std::vector<std::string> tags_before(const ComposeFile& compose, std::string_view registry, std::string_view service,
                                     const std::string& old_tag) {
  std::error_code ec;
  if (fs::exists(compose.backup, ec)) {
    if (auto kept = os::read_file(compose.backup)) {
      const auto refs = image_refs(lines_of(*kept), registry, service);
      if (!refs.empty() && tag_or_latest(refs.front()) == old_tag) {
        std::vector<std::string> tags;
        for (const auto& ref : refs) tags.push_back(tag_or_latest(ref));
        return tags;
      }
    }
  }
  return {old_tag};
}

// Finishes the update of `record`, which was cut off half way; see settle_unfinished_docker_updates.
DockerUpdateResult resume_update(const UpdateRecord& record, std::string_view key, std::string_view registry,
                                 const ComposeFile& compose, const UpdateWait& wait) {
  const auto start = Clock::now();
  const std::string& service = record.service;
  const std::string old_tag(tag_of(record.previous_image));
  const std::string new_tag(tag_of(record.new_image));
  DockerUpdateResult result;
  result.service = service;
  result.previous_image = record.previous_image;
  result.new_image = record.new_image;
  const std::string head = fmt::format("Update of {} from {} to {} was interrupted", service, old_tag, new_tag);
  docker_logger()->warn("{}; settling it now", head);

  std::optional<base::SysTime> trial;
  bool restored = false;
  auto text = os::read_file(compose.path);
  Result<ServiceImage> image =
      text ? service_image(compose.path, *text, registry, service, key) : Result<ServiceImage>(fail(text.error()));
  if (!image) {
    result.message = fmt::format("{}; it could not be settled at the daemon's start: {}.", head, image.error().message);
  } else if (image->tags.front() == new_tag) {
    // The file names the new image: it gets the start and the watch the update would have given it.
    auto tried = start_and_settle(service, compose.path, image->keys, true, wait);
    if (tried) {
      result.success = true;
      result.message = tried->empty()
                           ? fmt::format("{}; at the daemon's start {} settled and is kept.", head, new_tag)
                           : fmt::format("{}; at the daemon's start {} is kept{}.", head, new_tag,
                                         left_note(image->keys, *tried));
      trial = trial_from_now(wait);
    } else {
      const std::string why_not =
          put_back(compose, registry, service, tags_before(compose, registry, service, old_tag), image->keys, wait, restored);
      result.rolled_back = why_not.empty();
      result.message = fmt::format("{}; at the daemon's start {} did not settle: {}. ", head, new_tag, tried.error().message);
      result.message += why_not.empty() ? fmt::format("Rolled back to {}.", old_tag)
                                        : fmt::format("Rolling back to {} failed: {}.", old_tag, why_not);
    }
  } else {
    // The new image was never put in place, or was already taken back: what the file names
    // is started and watched.
    restored = true;
    const std::string& now_tag = image->tags.front();
    auto up = start_and_settle(service, compose.path, image->keys, false, wait);
    result.rolled_back = up.has_value();
    if (!up) {
      result.message = fmt::format("{} before {} was in place; starting {} failed: {}.", head, new_tag, now_tag,
                                   up.error().message);
    } else if (up->empty()) {
      result.message = fmt::format("{} before {} was in place; {} was started again.", head, new_tag, now_tag);
    } else {
      result.message = fmt::format("{} before {} was in place; {} is kept{}.", head, new_tag, now_tag,
                                   left_note(image->keys, *up));
    }
  }
  result.duration_seconds = seconds_since(start);
  warn_unrecorded(service, replace_update_record(record, record_of(result, trial)));
  std::error_code ec;
  if (result.success || restored) fs::remove(compose.backup, ec);
  if (result.success || result.rolled_back) {
    docker_logger()->warn("{}", result.message);
  } else {
    docker_logger()->error("{}", result.message);
  }
  return result;
}

// Every container compose has of the services `keys`, running or not.
Result<std::vector<ContainerLook>> containers_of(const clients::DockerClient& docker, const fs::path& compose,
                                                 const std::vector<std::string>& keys) {
  std::vector<ContainerLook> looks;
  for (const auto& key : keys) {
    auto ids = compose_container_ids(compose, key, true);
    if (!ids) return fail(ids.error());
    for (const auto& id : *ids) {
      auto look = look_at(docker, id);
      if (!look) return fail(look.error());
      looks.push_back(std::move(*look));
    }
  }
  return looks;
}

// What ends a trial: a container of the services that is not running (and not stopped on
// purpose), was restarted by the engine after it exited, or reports itself unhealthy.
// None while all are fine, and for a service without containers (removed by hand).
Result<std::optional<std::string>> trial_trouble(const clients::DockerClient& docker, const fs::path& compose,
                                                 const std::vector<std::string>& keys) {
  auto looks = containers_of(docker, compose, keys);
  if (!looks) return fail(looks.error());
  for (const auto& look : *looks) {
    if (look.state != "running" && services::is_manually_stopped(look.name)) continue;
    if (auto trouble = trouble_of(look, std::nullopt)) return trouble;
    if (look.restarts > 0) return fmt::format("the container {} exited and the engine started it again", look.name);
  }
  return std::optional<std::string>();
}

// Whether a container of the compose services `keys` (running or not) was made from `image`.
Result<bool> runs_image(const clients::DockerClient& docker, const fs::path& compose, const std::vector<std::string>& keys,
                        std::string_view image) {
  auto looks = containers_of(docker, compose, keys);
  if (!looks) return fail(looks.error());
  return std::ranges::any_of(*looks, [&](const ContainerLook& look) { return look.image == image; });
}

// The alert of a trial's rollback, from its outcome in the history.
DockerTrialFailure trial_failure(const UpdateRecord& outcome) {
  const std::string old_tag(tag_of(outcome.previous_image));
  const std::string new_tag(tag_of(outcome.new_image));
  DockerTrialFailure failure;
  failure.service = outcome.service;
  failure.message = outcome.message;
  failure.rolled_back = outcome.rolled_back;
  failure.record = outcome;
  failure.title = outcome.rolled_back
                      ? fmt::format("Update rolled back: {} {} failed its trial, {} runs again", outcome.service,
                                    new_tag, old_tag)
                      : fmt::format("Update failed: {} {} failed its trial and going back to {} failed",
                                    outcome.service, new_tag, old_tag);
  return failure;
}

// Takes the service of `record` back to its previous image after `trouble` ended its trial.
// The record notes the rollback before anything changes, so that one cut off half way (its
// record already has the note) is finished later; the outcome is left to be announced.
DockerTrialFailure fail_trial(const UpdateRecord& record, const ServiceImage& image, const std::string& trouble,
                              const ComposeFile& compose, std::string_view registry, const UpdateWait& wait) {
  const std::string& service = record.service;
  const std::string old_tag(tag_of(record.previous_image));
  const std::string new_tag(tag_of(record.new_image));
  const bool cut_off = !record.rollback.empty();
  UpdateRecord noted = record;
  if (cut_off) {
    docker_logger()->warn("{} {}: going back to {} was cut off ({}); finishing it", service, new_tag, old_tag, trouble);
  } else {
    noted.rollback = trouble;
    warn_unrecorded(service, replace_update_record(record, noted));
    docker_logger()->warn("{} {} failed its trial ({}), putting {} back", service, new_tag, trouble, old_tag);
  }
  // Kept as the last update: the update that failed its trial reads as failed, not done.
  config::ChangeRecord change("update");
  change.begin(fmt::format("{} back to {} ({} failed its trial)", service, old_tag, new_tag));
  bool restored = false;
  const std::string why_not = put_back(compose, registry, service, {old_tag}, image.keys, wait, restored);
  DockerUpdateResult result;
  result.service = service;
  result.previous_image = record.previous_image;
  result.new_image = record.new_image;
  result.rolled_back = why_not.empty();
  result.duration_seconds = record.duration_seconds;
  result.message = fmt::format("Update of {} from {} to {} failed its trial: {}. ", service, old_tag, new_tag, trouble);
  result.message += why_not.empty() ? fmt::format("Rolled back to {}.", old_tag)
                                    : fmt::format("Rolling back to {} failed: {}.", old_tag, why_not);
  if (cut_off) result.message += " (Going back was cut off by the daemon's stop and finished after its next start.)";
  change.settle_with(false, result.message);
  UpdateRecord outcome = record_of(result);
  outcome.announce = true;
  warn_unrecorded(service, replace_update_record(noted, outcome));
  if (why_not.empty()) {
    docker_logger()->warn("{}", result.message);
  } else {
    docker_logger()->error("{}", result.message);
  }
  return trial_failure(outcome);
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
  const auto refs = image_refs(lines_of(compose_text), registry, service);
  return refs.empty() ? std::string("latest") : tag_or_latest(refs.front());
}

std::optional<std::string> rewrite_compose_image(std::string_view compose_text, std::string_view registry,
                                                 std::string_view service, std::string_view new_tag) {
  return with_tags(compose_text, registry, service, {std::string(new_tag)});
}

std::expected<std::vector<std::string>, std::string> compose_services_of_image(std::string_view compose_text,
                                                                               std::string_view registry,
                                                                               std::string_view service) {
  const auto lines = lines_of(compose_text);
  const auto refs = image_refs(lines, registry, service);
  // The lines that give a service the image: the service's own, and aliases of their anchors.
  std::vector<std::size_t> giving;
  for (const auto& ref : refs) giving.push_back(ref.line);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const auto alias = image_alias_in_line(lines[n].text);
    if (alias && std::ranges::any_of(refs, [&](const ImageRef& ref) { return ref.anchor == *alias; })) {
      giving.push_back(n);
    }
  }
  std::ranges::sort(giving);
  std::vector<std::string> keys;
  for (const std::size_t n : giving) {
    auto key = service_of_line(lines, n);
    if (!key) {
      return std::unexpected(fmt::format("the image line {} ({}) does not stand directly in a service under "
                                         "\"services:\"",
                                         n + 1, base::trim(lines[n].text)));
    }
    if (std::ranges::find(keys, *key) == keys.end()) keys.push_back(std::move(*key));
  }
  return keys;
}

bool container_is_up(const std::vector<services::ServiceInfo>& rows, std::string_view container_name) {
  for (const auto& row : rows) {
    if (row.container_name != container_name) continue;
    return row.status == services::ServiceStatus::Running && row.health != services::ServiceHealth::Unhealthy;
  }
  return false;
}


AppError unknown_docker_service_error(std::string_view service) {
  std::vector<std::string_view> names;
  for (const auto i : catalog::kModuleOrder) {
    if (catalog::kServices[i].image_updates) names.push_back(catalog::kServices[i].name);
  }
  return AppError::validation(
      fmt::format("Unknown service '{}'. Valid services: {}", base::printable(service), fmt::join(names, ", ")));
}

namespace {

// An update's kept outcome: done when it holds, failed when it was rolled back or refused.
void settle_update(config::ChangeRecord& change, const Result<DockerUpdateResult>& result) {
  if (!result) {
    change.settle(&result.error(), "");
  } else {
    change.settle_with(result->success, result->message);
  }
}

}  // namespace

Result<DockerUpdateResult> update_docker_service_image(std::string_view service, std::string_view new_tag,
                                                       const UpdateWait& wait) {
  const auto key = compose_service_key(service);
  if (!key) return fail(unknown_docker_service_error(service));
  if (auto valid = check_tag(new_tag); !valid) return fail(valid.error());
  auto registry = image_registry();
  if (!registry) return fail(registry.error());
  config::ChangeRecord change("update");
  change.begin(fmt::format("{} to {}", service, new_tag));
  auto compose = open_compose();
  auto result = compose ? switch_image(service, *key, *registry, *compose, new_tag, wait, std::nullopt, true)
                        : Result<DockerUpdateResult>(fail(compose.error()));
  settle_update(change, result);
  return result;
}

Result<DockerUpdateResult> rollback_docker_service_image(std::string_view service, const UpdateWait& wait) {
  const auto key = compose_service_key(service);
  if (!key) return fail(AppError::validation(fmt::format("Unknown service '{}'", base::printable(service))));
  auto plan = plan_rollback(service);
  if (!plan) return fail(plan.error());
  docker_logger()->info("Rolling back {} to previous tag: {}", service, plan->tag);
  auto registry = image_registry();
  if (!registry) return fail(registry.error());
  config::ChangeRecord change("update");
  change.begin(fmt::format("{} back to {}", service, plan->tag));
  auto result = [&]() -> Result<DockerUpdateResult> {
    auto compose = open_compose();
    if (!compose) return fail(compose.error());
    // Another update may have ended while this one waited for the compose file.
    plan = plan_rollback(service);
    if (!plan) return fail(plan.error());
    return switch_image(service, *key, *registry, *compose, plan->tag, wait, plan->settles, false);
  }();
  settle_update(change, result);
  return result;
}

UpdateWait update_wait() {
  UpdateWait wait;
  if (const auto settle = services::seconds_from_env(services::kSettleEnv); settle && settle->count() > 0) {
    wait.settle = *settle;
    wait.limit = std::max<std::chrono::milliseconds>(wait.limit, *settle + std::chrono::seconds(40));
  }
  if (const auto trial = services::seconds_from_env(services::kTrialEnv); trial && *trial >= std::chrono::seconds(1)) {
    wait.trial = std::chrono::duration_cast<std::chrono::seconds>(*trial);
  }
  return wait;
}

std::vector<DockerUpdateResult> settle_unfinished_docker_updates(const UpdateWait& wait) {
  auto history = load_update_history();
  if (!history) {
    docker_logger()->error("Cannot look for unfinished image updates: {}", history.error().to_string());
    return {};
  }
  const auto cut_off = [](const UpdateRecord& r) { return is_unfinished(r) || is_cut_off_rollback(r); };
  const auto unfinished = newest_records(history->records, cut_off);
  if (unfinished.empty()) return {};
  auto registry = image_registry();
  auto compose = registry ? open_compose() : Result<ComposeFile>(fail(registry.error()));
  if (!compose) {
    docker_logger()->error("Cannot settle the {} unfinished image update(s): {}", unfinished.size(),
                           compose.error().to_string());
    return {};
  }
  // An update asked for meanwhile may have taken the compose file first: only what is still
  // unfinished now is settled.
  history = load_update_history();
  if (!history) return {};
  std::vector<DockerUpdateResult> results;
  for (const auto& record : newest_records(history->records, cut_off)) {
    const auto key = compose_service_key(record.service);
    if (!key) continue;
    if (is_unfinished(record)) {
      // The kept outcome of the update that was cut off becomes this end of it.
      config::ChangeRecord change("update");
      change.begin(finishing_subject(record.service, tag_of(record.new_image)));
      results.push_back(resume_update(record, *key, *registry, *compose, wait));
      settle_update(change, results.back());
      continue;
    }
    // A trial's rollback that was cut off: the containers are brought back to the previous image.
    auto text = os::read_file(compose->path);
    auto image = text ? service_image(compose->path, *text, *registry, record.service, *key)
                      : Result<ServiceImage>(fail(text.error()));
    if (!image) {
      docker_logger()->error("{}: going back from {} was cut off and cannot be finished: {}", record.service,
                             record.new_image, image.error().to_string());
      continue;
    }
    const auto failure = fail_trial(record, *image, record.rollback, *compose, *registry, wait);
    results.push_back({record.service, record.previous_image, record.new_image, false, failure.rolled_back,
                       failure.message, record.duration_seconds});
  }
  return results;
}

std::vector<DockerTrialFailure> check_docker_trials(const config::ZentrixConfig& config, const UpdateWait& wait) {
  if (config.deployment_mode != config::DeploymentMode::Docker) return {};
  const auto on_trial = [](const UpdateRecord& r) { return r.success && !r.rolled_back && r.trial_until.has_value(); };
  auto history = load_update_history();
  if (!history) {
    docker_logger()->warn("Cannot look at the image updates on trial: {}", history.error().to_string());
    return {};
  }
  const auto trials = newest_records(history->records, on_trial);
  if (trials.empty()) return {};
  auto registry = image_registry();
  if (!registry) {
    docker_logger()->warn("Cannot look at the image updates on trial: {}", registry.error().to_string());
    return {};
  }
  auto docker = services::connect_docker();
  if (!docker) {
    docker_logger()->warn("Cannot look at the image updates on trial: {}", docker.error().to_string());
    return {};
  }
  const fs::path path = config.docker_compose_path;
  std::vector<DockerTrialFailure> failures;
  for (const auto& record : trials) {
    const auto key = compose_service_key(record.service);
    if (!key) continue;
    const std::string new_tag(tag_of(record.new_image));
    const auto end_trial = [&](std::string_view why) {
      UpdateRecord ended = record;
      ended.trial_until.reset();
      warn_unrecorded(record.service, replace_update_record(record, ended));
      docker_logger()->info("{} {}: {}", record.service, new_tag, why);
    };
    // A rollback that was begun is finished, whatever the time.
    std::optional<std::string> trouble;
    if (!record.rollback.empty()) trouble = record.rollback;
    if (!trouble && *record.trial_until <= now_time()) {
      end_trial("it has passed its trial and is kept");
      continue;
    }
    auto text = os::read_file(path);
    auto image = text ? service_image(path, *text, *registry, record.service, *key)
                      : Result<ServiceImage>(fail(text.error()));
    if (!image) {
      docker_logger()->warn("Cannot look at {} on trial: {}", record.service, image.error().to_string());
      continue;
    }
    if (!trouble && !image->all_at(new_tag)) {
      // The file no longer names it; the containers say whether it still runs.
      auto runs = runs_image(*docker, path, image->keys, record.new_image);
      if (!runs) {
        docker_logger()->warn("Cannot look at {} on trial: {}", record.service, runs.error().to_string());
        continue;
      }
      if (!*runs) {
        end_trial("neither the compose file nor a container has it any more; its trial ends");
        continue;
      }
    }
    if (!trouble) {
      auto seen = trial_trouble(*docker, path, image->keys);
      if (!seen) {
        docker_logger()->warn("Cannot look at {} on trial: {}", record.service, seen.error().to_string());
        continue;
      }
      trouble = std::move(*seen);
    }
    if (!trouble) continue;
    // The compose file is taken now, without waiting: an update or rollback that holds it has
    // the say, and the record is looked at again once it is free.
    auto lock = os::InterProcessLock::try_acquire_path(fs::path(path.string() + ".lock"));
    if (!lock || !*lock) continue;
    const auto compose = locked_compose(std::move(**lock), path);
    auto now = load_update_history();
    if (!now || newest_record(now->records, record.service) != record) continue;
    failures.push_back(fail_trial(record, *image, *trouble, compose, *registry, wait));
  }
  return failures;
}

std::vector<DockerTrialFailure> unannounced_docker_trials() {
  auto history = load_update_history();
  if (!history) return {};
  std::vector<DockerTrialFailure> out;
  for (const auto& record : history->records) {
    if (record.announce) out.push_back(trial_failure(record));
  }
  return out;
}

Status mark_docker_trial_announced(const DockerTrialFailure& trial) {
  UpdateRecord done = trial.record;
  done.announce = false;
  return replace_update_record(trial.record, done);
}

}  // namespace zentrix::updates
