#include "os/named_mutex.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "os/paths.h"

namespace zentrix::os {

namespace {

std::filesystem::path local_runtime_dir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v != '\0') {
    return std::filesystem::path(v) / "zelv-zentrix";
  }
  return base_dir() / "run";
}

}  // namespace

Result<std::filesystem::path> named_mutex_path(std::string_view name) {
  constexpr std::string_view kGlobal = "Global\\";
  constexpr std::string_view kLocal = "Local\\";
  if (name.starts_with(kGlobal) && name.size() > kGlobal.size()) {
    return runtime_dir() / (std::string(name.substr(kGlobal.size())) + ".lock");
  }
  if (name.starts_with(kLocal) && name.size() > kLocal.size()) {
    return local_runtime_dir() / (std::string(name.substr(kLocal.size())) + ".lock");
  }
  return fail(AppError::validation("mutex name without Global\\ or Local\\ prefix: " + std::string(name)));
}

Result<std::optional<InterProcessLock>> try_create_named_mutex(std::string_view name) {
  auto path = named_mutex_path(name);
  if (!path) return fail(path.error());
  return InterProcessLock::try_acquire_path(*path);
}

Result<std::optional<InterProcessLock>> wait_named_mutex(std::string_view name, std::chrono::milliseconds timeout) {
  auto path = named_mutex_path(name);
  if (!path) return fail(path.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = InterProcessLock::try_acquire_path(*path);
    if (!lock || *lock) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return lock;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(25), deadline - now));
  }
}

}  // namespace zentrix::os
