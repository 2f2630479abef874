/*
 * Lists log files and container logs, and reads a whole log or a part of one. A read starts in
 * read_log, which sends a "container:" path to read_service_logs and any other path through
 * validate_log_path and open_checked_log before a byte is read. Folder scans pass the same path
 * check and then walk the tree, keeping only names that is_servable_log_name accepts. The
 * configuration is loaded again on each call instead of being cached, so the allowed folders and
 * the deployment mode follow its current state.
 */
#include "logs/logs.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "catalog/services.h"
#include "clients/docker_client.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "logs/log_lines.h"
#include "os/file.h"
#include "services/listing.h"
#include "services/native_table.h"

namespace zentrix::logs {

namespace fs = std::filesystem;

namespace {

// Files that hold the installation's secrets or the host's accounts, whatever folder
// they turn up in.
constexpr std::array<std::string_view, 8> kRefusedNames = {
    "zentrix.toml", "gcs-credentials.json", ".env", "shadow", "passwd", "id_rsa", "id_ed25519", "authorized_keys"};
constexpr std::array<std::string_view, 4> kLogExtensions = {"log", "err", "out", "gz"};
// The scanned folder itself is depth 0, so files are found in it and in up to three levels of
// folders below it.
constexpr int kMaxDepth = 4;

// None of the refused names has a log extension, so for files the extension test already turns
// them away. This test decides for folders, which validate_log_path does not ask for an extension.
bool is_refused_name(std::string_view name) {
  const std::string lowered = base::lower(name);
  return std::find(kRefusedNames.begin(), kRefusedNames.end(), lowered) != kRefusedNames.end();
}

// Only the part after the last dot counts, in any case: "app.log.gz" passes as "gz", "app.log.1"
// does not. A name whose only dot comes first, such as ".log", has no extension here.
bool has_log_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = base::lower(name.substr(dot + 1));
  return std::find(kLogExtensions.begin(), kLogExtensions.end(), ext) != kLogExtensions.end();
}

// Compares whole components, not characters, so "/srv/logs2" is not under "/srv/logs"; a path
// equal to the root counts as under it. Nothing is resolved here: both paths must already be
// canonical, or a ".." would be compared as a plain name.
bool is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// UTC text with fixed-width fields from the year down to the second, so comparing two of these
// strings as text also orders them by time. The sorting in this file depends on that. Times before
// 1970 give an empty string.
std::string modified_text(fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  if (sys.time_since_epoch().count() < 0) return {};
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(sys));
}

// Collects what it can: a folder that cannot be opened adds nothing and raises no error, so one
// unreadable subfolder does not spoil the scan.
void walk(const fs::path& dir, int depth, std::vector<LogFileInfo>& out) {
  if (depth >= kMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    // A link could lead out of the allowed folders (or in a circle): only what really
    // lies here is listed.
    if (entry.is_symlink(ec)) continue;
    // is_directory follows links, so the link test has to come before it; otherwise a link to a
    // folder would be walked.
    if (entry.is_directory(ec)) {
      walk(entry.path(), depth + 1, out);
      continue;
    }
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_servable_log_name(name)) continue;
    LogFileInfo info;
    if (base::is_valid_utf8(name)) info.name = name;
    info.path = entry.path().string();
    info.size_bytes = entry.file_size(ec);
    // On failure file_size returns the largest value of its type, which would be shown as an
    // enormous file.
    if (ec) info.size_bytes = 0;
    const auto time = entry.last_write_time(ec);
    if (!ec) info.modified_at = modified_text(time);
    out.push_back(std::move(info));
  }
}

// Line feeds go only between lines: "a" and "b" give "a\nb", and no lines give an empty text.
std::string join_lines(const auto& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text.append(lines[i]);
  }
  return text;
}

// `offset` is the zero-based position of the first returned line within `total`. Lines are counted
// before the text is made valid UTF-8.
LogFileContent content_of(std::string path, const auto& lines, std::uint64_t total, std::uint64_t offset) {
  LogFileContent content;
  content.path = std::move(path);
  content.content = base::to_valid_utf8(join_lines(lines));
  content.total_lines = total;
  content.offset = offset;
  content.lines_returned = lines.size();
  return content;
}

Result<LogFileContent> read_container_log(std::string_view name, std::optional<std::uint64_t> tail,
                                          std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  // Clamped before the cast, since a plain cast would wrap: 4294967296 would become 0.
  const auto fetch = tail ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*tail, UINT32_MAX)) : kDefaultContainerLines;
  auto text = read_service_logs(name, fetch, std::nullopt, std::nullopt);
  if (!text) return fail(text.error());
  const auto lines = split_lines(*text);
  const std::uint64_t total = lines.size();
  std::uint64_t first = 0;
  std::uint64_t end = total;
  if (offset) {
    // An offset past the end is moved to the end, which gives an empty page instead of an invalid
    // range.
    first = std::min(*offset, total);
    end = std::min(total, first + limit.value_or(kDefaultPageLines));
  }
  std::vector<std::string_view> selected(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                         lines.begin() + static_cast<std::ptrdiff_t>(end));
  return content_of(fmt::format("container:{}", name), selected, total, first);
}

// A nonzero tail wins over an offset; an offset counts only when no tail is given. A tail of 0
// therefore asks for the whole file, even with an offset beside it.
Result<LogFileContent> read_file_log(std::string_view path, std::optional<std::uint64_t> tail,
                                     std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  auto canonical = validate_log_path(path);
  if (!canonical) return fail(canonical.error());
  auto file = open_checked_log(*canonical);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());

  if (tail && *tail != 0) {
    auto lines = read_last_lines(*file, *canonical, *tail, *size);
    if (!lines) return fail(lines.error());
    auto total = count_file_lines(*file, *canonical);
    if (!total) return fail(total.error());
    // The tail and the count are two passes over a file that may change between them. Taking the
    // larger number keeps the subtraction below from wrapping if the file was cut short. With 1000
    // lines and a tail of 200 the offset is 800.
    const std::uint64_t all = std::max<std::uint64_t>(*total, lines->size());
    return content_of(canonical->string(), *lines, all, all - lines->size());
  }
  if (!tail && offset) {
    auto window = read_line_window(*file, *canonical, *offset, limit.value_or(kDefaultPageLines));
    if (!window) return fail(window.error());
    return content_of(canonical->string(), window->lines, window->total, std::min(*offset, window->total));
  }
  // Every other call shows the whole file, so the size limit holds for all of them
  // (a page number alone does not make a whole read small).
  if (*size > kWholeReadLimit) {
    return fail(AppError::validation(
        fmt::format("File is {} MB — use tail or pagination to read large files", *size / 1'048'576)));
  }
  // No limit on lines, but the default byte limit of read_line_window still holds, should the file
  // have grown since its size was taken. The total reported is the number of lines kept.
  auto whole = read_line_window(*file, *canonical, 0, UINT64_MAX);
  if (!whole) return fail(whole.error());
  return content_of(canonical->string(), whole->lines, whole->lines.size(), 0);
}

}  // namespace

// Each inner pair becomes a key and its value, and ordered_json writes the keys in the order given
// here.
nlohmann::ordered_json log_source_to_json(const LogSource& source) {
  return {{"name", source.name}, {"path", source.path}, {"source_type", source.source_type}, {"kind", source.kind}};
}

nlohmann::ordered_json log_file_info_to_json(const LogFileInfo& info) {
  return {{"name", info.name}, {"path", info.path}, {"size_bytes", info.size_bytes}, {"modified_at", info.modified_at}};
}

nlohmann::ordered_json log_file_content_to_json(const LogFileContent& content) {
  return {{"path", content.path},
          {"content", content.content},
          {"total_lines", content.total_lines},
          {"offset", content.offset},
          {"lines_returned", content.lines_returned}};
}

bool is_servable_log_name(std::string_view file_name) {
  return has_log_extension(file_name) && !is_refused_name(file_name);
}

// The base folder is listed even when the configuration cannot be loaded; the compose folder needs
// a loaded configuration and no objection from log_folder_problem.
std::vector<LogSource> directory_log_sources() {
  std::vector<LogSource> sources;
  sources.push_back({"Zentrix", config::base_dir().string(), "zentrix", "directory"});
  if (auto config = config::load_config(); config && !config->docker_compose_path.empty()) {
    // A compose file at a place such as a home folder that holds the base folder: its
    // folder is no log source.
    const fs::path parent = fs::path(config->docker_compose_path).parent_path();
    if (!parent.empty() && !config::log_folder_problem(parent)) {
      sources.push_back({"Docker Compose", parent.string(), "docker", "directory"});
    }
  }
  return sources;
}

std::vector<LogSource> list_log_sources() {
  auto sources = directory_log_sources();
  auto rows = services::list_services();
  // Without a service list the folder sources are still useful, so the failure only leaves the
  // containers out.
  if (!rows) return sources;
  for (const auto& row : *rows) {
    if (row.container_name.empty()) continue;
    // The prefix is the one read_log looks for, so this path can be handed back to it unchanged;
    // the two spellings must stay the same.
    sources.push_back({row.name, "container:" + row.container_name, "container", "container"});
  }
  return sources;
}

// Roots are returned canonical because is_under compares them with a canonical path. A folder that
// does not exist cannot be resolved and is left out.
std::vector<fs::path> allowed_log_roots() {
  std::vector<fs::path> roots;
  const auto add = [&roots](const fs::path& candidate, bool configured) {
    if (candidate.empty()) return;
    std::error_code ec;
    auto root = fs::canonical(candidate, ec);
    // A configured folder is served only while the settings check takes it as it resolves
    // now: a file edited by hand or a folder turned into a link since the save could
    // otherwise name the root folder or a system folder.
    if (ec || (configured && config::log_folder_problem(root))) return;
    roots.push_back(std::move(root));
  };
  add(config::base_dir(), false);
  auto config = config::load_config();
  // When the configuration cannot be loaded, "logs" in the base folder stands in, under the same
  // check as a configured folder.
  add(config ? config::resolve_logs_dir(*config) : config::base_dir() / "logs", true);
  if (config && !config->docker_compose_path.empty()) add(fs::path(config->docker_compose_path).parent_path(), true);
  return roots;
}

// Resolves the path first, so that every later test judges the real target: a link "app.log" that
// leads to a file "shadow" is refused under the name "shadow". Callers should go on with the
// returned path, not the one they passed in.
Result<fs::path> validate_log_path(std::string_view path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return fail(AppError::validation(fmt::format("Cannot resolve path '{}': {}", path, ec.message())));
  const std::string name = canonical.filename().string();
  // Folders are listed, files are read: a file must be a log by its name as well.
  if (is_refused_name(name) || (!fs::is_directory(canonical, ec) && !has_log_extension(name))) {
    return fail(AppError::permission_denied(fmt::format("Access to '{}' is not allowed", name)));
  }
  for (const auto& root : allowed_log_roots()) {
    if (is_under(canonical, root)) return canonical;
  }
  return fail(AppError::permission_denied(
      fmt::format("Path '{}' is outside allowed log directories", canonical.string())));
}

// Expects the canonical path from validate_log_path, and splits "/srv/logs/app.log" into "/",
// "srv/logs" and "app.log". The file is opened by name within its opened folder, so a link put at
// that name after the check is not followed.
Result<os::StreamFile> open_checked_log(const fs::path& checked) {
  auto folder = os::OpenFolder::open_below(checked.root_path(), checked.parent_path().relative_path(), false);
  if (!folder) return fail(folder.error());
  return folder->open_read(checked.filename().string());
}

// A path to a single log file passes the check but cannot be walked as a folder, so it gives an
// empty list, not an error.
Result<std::vector<LogFileInfo>> scan_log_files(std::string_view path) {
  auto root = validate_log_path(path);
  if (!root) return fail(root.error());
  std::vector<LogFileInfo> files;
  walk(*root, 0, files);
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFileInfo& a, const LogFileInfo& b) { return a.modified_at > b.modified_at; });
  return files;
}

std::vector<LogFileInfo> list_source_log_files() {
  std::vector<LogFileInfo> files;
  for (const auto& source : directory_log_sources()) {
    auto scanned = scan_log_files(source.path);
    if (!scanned) continue;
    files.insert(files.end(), scanned->begin(), scanned->end());
  }
  // Each scan is sorted only within itself, so the joined list needs sorting again. Files with
  // equal times keep the order of their sources.
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFileInfo& a, const LogFileInfo& b) { return a.modified_at > b.modified_at; });
  return files;
}

Result<LogFileContent> read_log(std::string_view path, std::optional<std::uint64_t> tail,
                                std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  constexpr std::string_view kContainer = "container:";
  if (path.starts_with(kContainer)) return read_container_log(path.substr(kContainer.size()), tail, offset, limit);
  return read_file_log(path, tail, offset, limit);
}

// Native services are read from their log file, all others from Docker. `since` and `until` reach
// only the Docker request; in native mode `tail` alone sets the range.
Result<std::string> read_service_logs(std::string_view name, std::uint32_t tail, std::optional<std::int64_t> since,
                                      std::optional<std::int64_t> until) {
  auto config = config::load_config();
  if (!config) return fail(config.error());

  if (config->deployment_mode == config::DeploymentMode::Native) {
    // The name becomes a file name: only services of the native table have a log here.
    const catalog::Service* service = catalog::find(name);
    if (service == nullptr || !catalog::is_native(*service)) {
      return fail(AppError::validation(fmt::format("Unknown service: {}", name)));
    }
    const fs::path file = services::native_log_path(*config, name);
    std::error_code ec;
    // A service that has not logged yet is no failure: the notice is returned as the log's text.
    if (!fs::exists(file, ec)) return fmt::format("No log file found for {}", name);
    // Read in the log folder as checked now, never through a link at the file's name.
    if (auto checked = config::check_setting_in_use("native_logs_dir", file.parent_path().string()); !checked) {
      return fail(checked.error());
    }
    auto folder = os::OpenFolder::open_trusted(file.parent_path(), false);
    if (!folder) return fail(folder.error());
    auto opened = folder->open_read(file.filename().string());
    if (!opened) return fail(opened.error());
    const auto size = opened->size();
    if (!size) return fail(size.error());
    // The size taken above fixes the end of the read, so lines appended meanwhile do not shift the
    // tail.
    auto lines = read_last_lines(*opened, file, tail, *size);
    if (!lines) return fail(lines.error());
    return base::to_valid_utf8(join_lines(*lines));
  }

  if (!clients::valid_container_name(name)) {
    return fail(AppError::validation(fmt::format("invalid container name '{}'", name)));
  }
  auto docker = services::connect_docker();
  if (!docker) return fail(docker.error());
  clients::DockerLogOptions options;
  options.tail = tail;
  options.timestamps = true;
  options.since = since;
  options.until = until;
  // A large `tail` of a chatty container could hold gigabytes: the same cap as a file's tail.
  LastBytes text;
  // `text` drops its oldest part once it passes twice its 50 MiB limit, so memory stays bounded
  // however long the stream runs. Returning true asks for the next frame.
  auto streamed = docker->stream_container_logs(name, options, [&](const clients::DockerLogFrame& frame) {
    text.append(frame.data);
    return true;
  });
  if (!streamed) return fail(AppError::docker(fmt::format("Failed to read logs: {}", streamed.error().message)));
  // finish makes the final cut to the limit and gives up the buffer, hence the move. The UTF-8
  // repair comes after it, because cutting inside an overlong line can split a character.
  return base::to_valid_utf8(std::move(text).finish());
}

}  // namespace zentrix::logs
