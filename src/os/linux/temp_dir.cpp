/*
 * Creates uniquely named temporary directories that are deleted with their owning object, and
 * sweeps up those left behind under a known prefix. An empty path_ marks an object that owns
 * nothing.
 */
#include "os/temp_dir.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace zentrix::os {

namespace fs = std::filesystem;

Result<PrivateTempDir> PrivateTempDir::create(std::string_view prefix, const fs::path& parent) {
  std::error_code ec;
  const fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return fail(AppError::io(ec));
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
  // holds the real name afterwards.
  std::string pattern = (base / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(AppError::io_errno());
  return PrivateTempDir(fs::path(pattern));
}

void remove_leftover_dirs(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  // Collected first, so that nothing is deleted from the directory while it is being iterated.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code ignored;
    // remove_all takes a link itself away and never descends through one.
    fs::remove_all(path, ignored);
  }
}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    // A moved-from path need not be empty, and other's destructor would otherwise delete the
    // directory now owned here.
    other.path_.clear();
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

void PrivateTempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace zentrix::os
