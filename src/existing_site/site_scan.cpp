/*
 * Reads a compose file as plain lines to find the host folders of its volumes, then picks log
 * folders and one data folder from them. The env files come from the folder beside it and the
 * database account from compose environment detection. Each source is handled on its own, so a
 * failure in one leaves the other results in place. The two update functions apply accepted values
 * to configuration fields and list the changes for the caller.
 */
#include "existing_site/site_scan.h"

#include <algorithm>

#include "base/text.h"
#include "config/setting_checks.h"
#include "detection/compose_environment.h"

namespace zentrix::existing_site {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Sorted because directory iteration has no defined order. If the listing fails partway, the files
// found so far are kept.
std::vector<fs::path> regular_files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_regular(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host path of one volume entry, before trailing separators are removed; none for
// named volumes, relative paths and plain list items.
std::optional<std::string_view> host_side(std::string_view text, bool needs_container_side) {
  // The colon after a drive letter is not the separator, so the search starts behind it:
  // "C:\data:/data" gives "C:\data", and "/srv/logs:/logs:ro" gives "/srv/logs".
  std::size_t colon = std::string_view::npos;
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':') {
    colon = text.find(':', 2);
  } else if (text.starts_with('/')) {
    colon = text.find(':');
  } else {
    return std::nullopt;
  }
  // A short entry without a container side is some other list item that happens to start with a
  // slash, such as a command argument.
  if (needs_container_side && colon == std::string_view::npos) return std::nullopt;
  return text.substr(0, colon);
}

}  // namespace

// Works on lines without parsing YAML, so it does not know which section an entry stands in;
// host_side decides by the shape of the text.
std::vector<std::string> volume_host_paths(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = base::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    std::string_view rest;
    bool short_form = false;
    if (line.starts_with("- ")) {
      rest = line.substr(2);
      short_form = true;
    } else if (line.starts_with("source:")) {
      rest = line.substr(7);
    } else {
      continue;
    }
    rest = base::trim(rest);
    const auto first = rest.find_first_not_of("\"'");
    // Nothing but quotes, or nothing at all. Past this check find_last_not_of must find a
    // character, so the length below cannot wrap.
    if (first == std::string_view::npos) continue;
    rest = rest.substr(first, rest.find_last_not_of("\"'") - first + 1);

    auto host = host_side(rest, short_form);
    if (!host) continue;
    std::string_view path = *host;
    while (path.ends_with('/') || path.ends_with('\\')) path.remove_suffix(1);
    // A mount of the root directory "/" is empty once its slash is removed and is left out.
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

// Compares whole components, so "/srv/database" does not match. For "/srv/Data/x" the component
// starts at 5 and is 4 long, so the first 9 characters, "/srv/Data", are returned in their
// original case.
std::optional<std::string> data_folder_of(const std::vector<std::string>& host_paths) {
  for (const auto& host : host_paths) {
    std::string path = host;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::size_t start = 0;
    for (;;) {
      const auto slash = path.find('/', start);
      const std::string_view component = std::string_view(path).substr(start, slash - start);
      if (base::lower(component) == "data") return path.substr(0, start + component.size());
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return std::nullopt;
}

ExistingSite read_existing_site(const std::string& compose_path) {
  ExistingSite site;
  site.compose_path = compose_path;
  const fs::path compose(compose_path);

  const fs::path env_dir = compose.parent_path() / "env";
  site.env_files = regular_files_in(env_dir);
  if (is_regular(env_dir / "general.env")) site.general_env = env_dir / "general.env";

  std::vector<std::string> host_paths;
  if (auto text = detection::read_text_file(compose)) host_paths = volume_host_paths(*text);

  // Only folders the settings take: the list is stored as docker_log_dirs.
  for (const auto& path : host_paths) {
    // setting_problem returns a value when the setting would be refused, so only paths without a
    // problem pass.
    if (base::lower(path).find("log") != std::string::npos && !config::setting_problem("docker_log_dirs", path)) {
      site.log_folders.push_back(path);
    }
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(site.log_folders.begin(), site.log_folders.end());
  site.log_folders.erase(std::unique(site.log_folders.begin(), site.log_folders.end()), site.log_folders.end());

  if (auto detected = detection::detect_compose_environment(compose_path); detected && detected->database) {
    // An empty name or password is treated as not found, leaving the optional unset.
    if (!detected->database->username.empty()) site.db_username = detected->database->username;
    if (!detected->database->password.empty()) site.db_password = detected->database->password;
  }

  site.data_folder = data_folder_of(host_paths);
  // When the first match is refused the field stays empty; later host paths are not tried.
  if (site.data_folder && config::data_folder_problem(*site.data_folder)) site.data_folder.reset();
  return site;
}

// The change is recorded before `current` is overwritten, as it needs the old value. An empty new
// value means nothing was found and never clears a setting.
void update_config_field(std::vector<ConfigChange>& changes, std::string_view key, std::string& current,
                         const std::string& new_value) {
  if (new_value.empty() || new_value == current) return;
  changes.push_back({std::string(key), current, new_value});
  current = new_value;
}

void update_data_path_field(std::vector<ConfigChange>& changes, std::optional<std::string>& zelv_data_path,
                            const std::string& new_value) {
  // An empty value skips this check because update_config_field ignores it anyway.
  if (!new_value.empty() && config::data_folder_problem(new_value)) return;
  std::string current = zelv_data_path.value_or("");
  update_config_field(changes, "zelv_data_path", current, new_value);
  // Keeps an unset path unset: with no old and no new value, `current` is still "" and is not
  // stored.
  if (!current.empty()) zelv_data_path = current;
}

}  // namespace zentrix::existing_site
