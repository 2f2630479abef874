/*
 * Decides where the program keeps and looks for its files on Linux. Most folders follow one
 * pattern: a ZENTRIX_ variable wins, then root gets a fixed system path, then a normal user gets
 * an XDG folder or its usual default under the home folder. The remaining functions return fixed
 * lists of folders or candidate places for compose files and MySQL tools. Paths are only computed
 * here; nothing is created, and many of them may not exist.
 */
#include "os/paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

#include "os/environment.h"

namespace zentrix::os {

namespace fs = std::filesystem;

namespace {

// An empty value is treated like a missing one, so setting a variable to nothing restores the
// default.
fs::path env_path_or(std::string_view name, const fs::path& fallback) {
  const std::string v = env_or(name);
  return v.empty() ? fallback : fs::path(v);
}

// The array sizes are written out: a surplus entry fails to compile, but a size larger than the
// list leaves empty paths at the end.
constexpr std::array<std::string_view, 5> kFixedComposeFiles{
    "/opt/zelv/docker-compose.yml", "/opt/zelv/docker-compose.yaml", "/home/zelv/docker/docker-compose.yml",
    "/home/zelv/docker/docker-compose.yaml", "/home/zelv/docker-compose.yml"};

// These must stay relative, because joining an absolute path to the home folder would replace the
// home folder.
constexpr std::array<std::string_view, 8> kHomeComposeFiles{
    "zelv/docker/docker-compose.yml", "zelv/docker/docker-compose.yaml", "zelv/docker-compose.yml",
    "zelv/docker-compose.yaml", "docker/docker-compose.yml", "docker/docker-compose.yaml",
    "docker-compose.yml", "docker-compose.yaml"};

constexpr std::array<std::string_view, 14> kSystemFolders{
    "/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot", "/root", "/proc", "/sys", "/dev", "/run"};

constexpr std::array<std::string_view, 19> kSharedFolders{
    "/",         "/var",      "/var/log",  "/var/lib", "/var/spool", "/var/cache", "/var/backups",
    "/var/mail", "/var/tmp",  "/var/opt",  "/var/local", "/var/www", "/tmp",      "/home",
    "/srv",      "/opt",      "/mnt",      "/media",   "/snap"};

}  // namespace

std::vector<fs::path> shared_folders() { return {kSharedFolders.begin(), kSharedFolders.end()}; }

std::vector<DataPlace> data_places() { return {{"/mnt", 2}, {"/media", 2}, {"/srv", 1}}; }

std::vector<fs::path> system_folders() { return {kSystemFolders.begin(), kSystemFolders.end()}; }

// Uses the effective uid, so a program started through sudo counts as root.
bool is_root() { return geteuid() == 0; }

std::optional<fs::path> home_dir() {
  const std::string home = env_or("HOME");
  if (home.empty()) return std::nullopt;
  return fs::path(home);
}

// Parses the text of user-dirs.dirs without touching the disk. If the key appears more than once
// the last usable line wins, and a line with an unusable value leaves an earlier result in place.
std::optional<fs::path> download_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<fs::path> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a newline this lands past the end, which ends the loop.
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    // The length check keeps a single quote character from passing as both the opening and the
    // closing one.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    // The file's own format: "$HOME/…" or an absolute path, nothing else.
    if (line == "$HOME") {
      found = home;
    } else if (line.starts_with("$HOME/")) {
      // With home /home/user, "$HOME/Saved" becomes /home/user/Saved. The slash is cut along with
      // the variable so that the rest is joined as a relative path.
      found = home / std::string(line.substr(6));
    } else if (line.starts_with('/')) {
      found = fs::path(std::string(line));
    }
  }
  return found;
}

std::optional<fs::path> user_downloads_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path dirs = env_path_or("XDG_CONFIG_HOME", *home / ".config") / "user-dirs.dirs";
  std::error_code ec;
  // The error_code overload makes a missing or unreachable file count as false instead of
  // throwing.
  if (fs::is_regular_file(dirs, ec)) {
    std::ifstream in(dirs);
    std::stringstream text;
    text << in.rdbuf();
    if (auto dir = download_dir_from_user_dirs(text.str(), *home)) return dir;
  }
  // Used when the file is missing or names no usable folder; whether this folder exists is left to
  // the caller.
  return *home / "Downloads";
}

fs::path root_base_dir() { return "/var/lib/zelv-zentrix"; }

fs::path base_dir() {
  // The variable is checked before the user, so it also moves the folder for root.
  if (auto v = env_or("ZENTRIX_BASE_DIR"); !v.empty()) return v;
  if (is_root()) return root_base_dir();
  return env_path_or("XDG_STATE_HOME", home_dir().value_or("/tmp") / ".local" / "state") / "zelv-zentrix";
}

// For root this follows base_dir, and so ZENTRIX_BASE_DIR as well. For other users the profile is
// data rather than state and depends on XDG_DATA_HOME alone.
fs::path webview_profile_dir() {
  if (is_root()) return base_dir() / "webview";
  return env_path_or("XDG_DATA_HOME", home_dir().value_or("/tmp") / ".local" / "share") / "zelv-zentrix" / "webview";
}

fs::path docker_dir() { return env_path_or("ZENTRIX_DOCKER_DIR", "/opt/zelv/docker"); }

fs::path data_dir() { return env_path_or("ZENTRIX_DATA_DIR", "/var/lib/zelv-data"); }

// Global named mutexes keep their lock files here, so two processes exclude each other only if
// both arrive at the same folder.
fs::path runtime_dir() {
  if (auto v = env_or("ZENTRIX_RUNTIME_DIR"); !v.empty()) return v;
  if (is_root()) return "/run/zelv-zentrix";
  if (auto v = env_or("XDG_RUNTIME_DIR"); !v.empty()) return fs::path(v) / "zelv-zentrix";
  return base_dir() / "run";
}

fs::path hosts_file() { return env_path_or("ZENTRIX_HOSTS_FILE", "/etc/hosts"); }

fs::path default_docker_socket() { return "/var/run/docker.sock"; }

// The order is the order of the lists: the fixed places first, then those under the home folder,
// if one is given.
std::vector<fs::path> compose_file_places(const std::optional<fs::path>& home) {
  std::vector<fs::path> out(kFixedComposeFiles.begin(), kFixedComposeFiles.end());
  if (home) {
    for (auto p : kHomeComposeFiles) out.push_back(*home / p);
  }
  return out;
}

std::vector<fs::path> mysql_tool_dirs() {
  std::vector<fs::path> unpacked;
  std::error_code ec;
  // A missing folder sets `ec` and gives an empty loop, so only the fixed folder is returned.
  for (const auto& entry : fs::directory_iterator("/usr/local", ec)) {
    if (entry.path().filename().string().starts_with("mysql-")) unpacked.push_back(entry.path() / "bin");
  }
  std::sort(unpacked.begin(), unpacked.end());
  // Inserted after sorting so that the fixed folder stays first whatever the others are called.
  unpacked.insert(unpacked.begin(), "/usr/local/mysql/bin");
  return unpacked;
}

std::vector<fs::path> mysql_client_plugin_dirs() {
  std::vector<fs::path> out;
  std::error_code ec;
  // Debian's multiarch folder, e.g. /usr/lib/x86_64-linux-gnu/libmariadb3/plugin.
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const fs::path plugins = entry.path() / "libmariadb3" / "plugin";
    // Only folders found by the scan are tested for existence; the fixed ones added below are
    // returned untested.
    if (fs::is_directory(plugins, ec)) out.push_back(plugins);
  }
  // Sorted before the fixed folders are appended, so those keep their own order at the end.
  std::sort(out.begin(), out.end());
  for (const char* other : {"/usr/lib64/mariadb/plugin", "/usr/lib/mariadb/plugin", "/usr/lib/mysql/plugin"}) {
    out.emplace_back(other);
  }
  return out;
}

std::filesystem::path mysql_system_error_log() { return "/var/log/mysql/error.log"; }

}  // namespace zentrix::os
