#pragma once

// Whole-file writes that a reader never sees half done, and a lock that several
// processes take before they rewrite a shared file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::os {

// Permission bits for files that hold secrets.
inline constexpr unsigned kOwnerOnly = 0600;

// Writes `data` to a temporary file in the same folder, flushes it to disk, renames it
// over `path` and flushes the folder. The folder is created when missing. A new file
// gets `mode` (default 0644); a replaced file keeps the old one's mode unless `mode` is given.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                       std::optional<unsigned> mode = std::nullopt);

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Appends `data` in one write to `path` (created with `mode` when missing).
[[nodiscard]] Status append_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// An exclusive lock that processes (this one and others) take on "<file>.lock" before they
// rewrite a shared file, held until destroyed. Blocks until it is free. (Not to be confused
// with the file_lock module, which finds and ends the processes holding a file.)
class InterProcessLock {
 public:
  [[nodiscard]] static Result<InterProcessLock> acquire(const std::filesystem::path& file);
  // Takes the lock on `lock_path` itself; fails at once (empty result) when another holds it.
  [[nodiscard]] static Result<std::optional<InterProcessLock>> try_acquire_path(
      const std::filesystem::path& lock_path);

  InterProcessLock(InterProcessLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InterProcessLock& operator=(InterProcessLock&& other) noexcept;
  InterProcessLock(const InterProcessLock&) = delete;
  InterProcessLock& operator=(const InterProcessLock&) = delete;
  ~InterProcessLock();

 private:
  explicit InterProcessLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zentrix::os
