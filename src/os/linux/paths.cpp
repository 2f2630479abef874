#include "os/paths.h"

#include <unistd.h>

#include <cstdlib>

namespace zentrix::os {

namespace {

std::filesystem::path env_or(const char* name, std::filesystem::path fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::filesystem::path(home) : std::filesystem::path("/tmp");
}

}  // namespace

bool is_root() { return geteuid() == 0; }

std::filesystem::path base_dir() {
  if (const char* v = std::getenv("ZENTRIX_BASE_DIR"); v != nullptr && *v != '\0') return v;
  if (is_root()) return "/var/lib/zelv-zentrix";
  return env_or("XDG_STATE_HOME", home_dir() / ".local" / "state") / "zelv-zentrix";
}

std::filesystem::path docker_dir() { return env_or("ZENTRIX_DOCKER_DIR", "/opt/zelv/docker"); }

std::filesystem::path data_dir() { return env_or("ZENTRIX_DATA_DIR", "/var/lib/zelv-data"); }

std::filesystem::path runtime_dir() {
  if (const char* v = std::getenv("ZENTRIX_RUNTIME_DIR"); v != nullptr && *v != '\0') return v;
  if (is_root()) return "/run/zelv-zentrix";
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v != '\0') {
    return std::filesystem::path(v) / "zelv-zentrix";
  }
  return base_dir() / "run";
}

}  // namespace zentrix::os
