#pragma once

// Downloads and work files never get a guessable name in a folder other users can
// write to: a planted symbolic link there would make this program (often root) write
// wherever the link points. They go inside a folder made by mkdtemp (a fresh random
// name, created exclusively, mode 0700), which the guard removes with everything in it.

#include <filesystem>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::os {

class PrivateTempDir {
 public:
  // A new folder "<prefix>XXXXXX" under `parent`, or under the system's temporary
  // folder ($TMPDIR, else /tmp) when `parent` is empty.
  [[nodiscard]] static Result<PrivateTempDir> create(std::string_view prefix,
                                                     const std::filesystem::path& parent = {});

  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

// Removes the folders "<prefix>*" directly in `parent` that an earlier PrivateTempDir of
// that prefix left behind when its process was killed. A link of that name is removed, never
// followed. Only for a prefix whose users hold a lock that keeps a live one out of the way.
void remove_leftover_dirs(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace zentrix::os
