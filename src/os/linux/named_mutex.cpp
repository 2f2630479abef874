/*
 * Builds mutexes shared between processes out of lock files, with the name's prefix choosing the
 * folder. Global names map to the runtime folder and are locked by path, while local names go
 * through the instance folder, which is opened first and the file opened relative to it. Waiting
 * is done by polling the non-blocking attempt.
 */
#include "os/named_mutex.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "os/linux/instance_folder.h"
#include "os/paths.h"

namespace zentrix::os {

namespace {

constexpr std::string_view kGlobal = "Global\\";

bool is_local(std::string_view name) { return !instance_folder::base_name(name).empty(); }

}  // namespace

Result<std::filesystem::path> named_mutex_path(std::string_view name) {
  // A bare prefix with nothing after it is not accepted here, since it would give a file called
  // just ".lock".
  if (name.starts_with(kGlobal) && name.size() > kGlobal.size()) {
    return runtime_dir() / (std::string(name.substr(kGlobal.size())) + ".lock");
  }
  if (is_local(name)) return instance_folder::path() / (instance_folder::base_name(name) + ".lock");
  return fail(AppError::validation("mutex name without Global\\ or Local\\ prefix: " + std::string(name)));
}

Result<std::optional<InterProcessLock>> try_create_named_mutex(std::string_view name) {
  if (is_local(name)) {
    // The user's folder: checked, and the file opened through it (see instance_folder.h).
    auto folder = instance_folder::open();
    if (!folder) return fail(folder.error());
    auto fd = instance_folder::open_file(*folder, instance_folder::base_name(name) + ".lock");
    if (!fd) return fail(fd.error());
    return InterProcessLock::try_lock(std::move(*fd));
  }
  auto path = named_mutex_path(name);
  if (!path) return fail(path.error());
  return InterProcessLock::try_acquire_path(*path);
}

Result<std::optional<InterProcessLock>> wait_named_mutex(std::string_view name, std::chrono::milliseconds timeout) {
  // A malformed name is reported before any waiting starts.
  if (auto path = named_mutex_path(name); !path) return fail(path.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = try_create_named_mutex(name);
    // Both an error and an obtained lock end the wait; only an empty optional leads to another
    // try.
    if (!lock || *lock) return lock;
    const auto now = std::chrono::steady_clock::now();
    // The deadline is checked after the attempt, so a timeout of zero still tries once. The caller
    // sees a timeout as a successful result without a lock.
    if (now >= deadline) return lock;
    // The last sleep is shortened to end at the deadline: with 60 ms the attempts fall at about 0,
    // 25, 50 and 60 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(25), deadline - now));
  }
}

}  // namespace zentrix::os
