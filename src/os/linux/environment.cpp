/*
 * Reads and edits the process environment and looks up programs through it. Listing and merging
 * walk the raw `environ` array, single values go through getenv, and the program search splits
 * PATH and tests the candidates in order. The functions share that global without a lock, so a
 * change must not run beside reads in other threads.
 */
#include "os/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace zentrix::os {

std::optional<std::string> env_value(std::string_view name) {
  // getenv needs a terminating zero, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env_or(std::string_view name, std::string_view fallback) {
  auto v = env_value(name);
  // A variable that is set but empty gives the fallback, unlike in env_value.
  return v && !v->empty() ? std::move(*v) : std::string(fallback);
}

std::vector<std::string> env_names_starting_with(std::string_view prefix) {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  return names;
}

void env_remove(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = env_or("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // Empty parts are skipped rather than read as the current folder: "/bin::/usr/bin" tries two
    // folders.
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Among duplicates in `environ` the first entry wins. `set` is applied after `remove`, so a name
// in both ends up with the value from `set`; an overridden entry keeps its place in the list.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                            const std::vector<std::string>& remove) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto position = [&](std::string_view name) {
    return std::find_if(out.begin(), out.end(), [&](const std::string& e) { return name_of(e) == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.find('=') == std::string_view::npos) continue;
    std::string_view name = name_of(entry);
    if (std::find(remove.begin(), remove.end(), name) != remove.end()) continue;
    if (position(name) == out.end()) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::string entry = name + "=" + value;
    if (auto it = position(name); it != out.end()) *it = std::move(entry);
    else out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zentrix::os
