#include "os/paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "os/environment.h"

namespace zentrix::os {

namespace fs = std::filesystem;

namespace {

fs::path env_path_or(std::string_view name, const fs::path& fallback) {
  const std::string v = env_or(name);
  return v.empty() ? fallback : fs::path(v);
}

constexpr std::array<std::string_view, 5> kFixedComposeFiles{
    "/opt/zelv/docker-compose.yml", "/opt/zelv/docker-compose.yaml", "/home/zelv/docker/docker-compose.yml",
    "/home/zelv/docker/docker-compose.yaml", "/home/zelv/docker-compose.yml"};

constexpr std::array<std::string_view, 8> kHomeComposeFiles{
    "zelv/docker/docker-compose.yml", "zelv/docker/docker-compose.yaml", "zelv/docker-compose.yml",
    "zelv/docker-compose.yaml", "docker/docker-compose.yml", "docker/docker-compose.yaml",
    "docker-compose.yml", "docker-compose.yaml"};

}  // namespace

bool is_root() { return geteuid() == 0; }

std::optional<fs::path> home_dir() {
  const std::string home = env_or("HOME");
  if (home.empty()) return std::nullopt;
  return fs::path(home);
}

fs::path base_dir() {
  if (auto v = env_or("ZENTRIX_BASE_DIR"); !v.empty()) return v;
  if (is_root()) return "/var/lib/zelv-zentrix";
  return env_path_or("XDG_STATE_HOME", home_dir().value_or("/tmp") / ".local" / "state") / "zelv-zentrix";
}

fs::path docker_dir() { return env_path_or("ZENTRIX_DOCKER_DIR", "/opt/zelv/docker"); }

fs::path data_dir() { return env_path_or("ZENTRIX_DATA_DIR", "/var/lib/zelv-data"); }

fs::path runtime_dir() {
  if (auto v = env_or("ZENTRIX_RUNTIME_DIR"); !v.empty()) return v;
  if (is_root()) return "/run/zelv-zentrix";
  if (auto v = env_or("XDG_RUNTIME_DIR"); !v.empty()) return fs::path(v) / "zelv-zentrix";
  return base_dir() / "run";
}

fs::path hosts_file() { return env_path_or("ZENTRIX_HOSTS_FILE", "/etc/hosts"); }

fs::path default_docker_socket() { return "/var/run/docker.sock"; }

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
  for (const auto& entry : fs::directory_iterator("/usr/local", ec)) {
    if (entry.path().filename().string().starts_with("mysql-")) unpacked.push_back(entry.path() / "bin");
  }
  std::sort(unpacked.begin(), unpacked.end());
  unpacked.insert(unpacked.begin(), "/usr/local/mysql/bin");
  return unpacked;
}

}  // namespace zentrix::os
