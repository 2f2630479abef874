#pragma once

// In-process unpacking of the archives the release bucket ships (.zip, .tar, .tar.gz).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"

namespace zentrix::releases {

inline constexpr std::uint64_t kDefaultMaxUnpackedMb = 16 * 1024;

// How much an unpack may write: a small archive can declare (or hold) many gigabytes.
struct UnpackLimits {
  std::uint64_t max_bytes = kDefaultMaxUnpackedMb << 20;
};

// The configured limit (archive_max_unpacked_mb), else the default.
[[nodiscard]] UnpackLimits unpack_limits(const config::ZentrixConfig& config);

// What an unpack may still write into one folder: the limit, or the folder's free space
// when that is less. Every unpack of outside data counts its bytes against one of these.
class UnpackBudget {
 public:
  [[nodiscard]] static Result<UnpackBudget> for_target(const std::filesystem::path& target, const UnpackLimits& limits);
  // The limit alone, for data that is fed on rather than written to a disk of ours.
  [[nodiscard]] static UnpackBudget limit_only(const UnpackLimits& limits) {
    return UnpackBudget(limits.max_bytes, false, {});
  }

  // Whether `more` bytes beyond those already spent still fit.
  [[nodiscard]] bool fits(std::uint64_t more) const { return more <= bytes_ - std::min(used_, bytes_); }
  void spend(std::uint64_t bytes) { used_ += bytes; }
  // The refusal for `member`, which did not fit (Validation, naming the limit or the disk).
  [[nodiscard]] AppError refusal(std::string_view member) const;

 private:
  UnpackBudget(std::uint64_t bytes, bool by_free_space, std::filesystem::path target)
      : bytes_(bytes), by_free_space_(by_free_space), target_(std::move(target)) {}
  std::uint64_t bytes_ = 0;
  bool by_free_space_ = false;
  std::uint64_t used_ = 0;
  std::filesystem::path target_;
};

// How member names map into the target. By default every member keeps its name and one
// that would leave the target fails the extraction.
struct MemberRules {
  // The first part of every name (the archive's top folder) is dropped; a member that is
  // nothing but that folder is skipped.
  bool strip_top_folder = false;
  // A member that would leave the target is skipped instead of failing the extraction.
  bool skip_escaping = false;
};

// Unpacks `archive` into the existing folder `target`. Every member must stay inside
// `target`: an absolute name, a ".." part, a hard link to outside or a symbolic link
// whose target leads outside fails the whole extraction (Validation, naming the member),
// and nothing is written through a symbolic link. Owners are not restored, devices,
// FIFOs and sockets are skipped, and the set-user-ID, set-group-ID, sticky and group or
// other write bits are dropped. Unpacking more than the limit, or more than the target's
// file system has free, fails (Validation) before it fills the disk. A damaged archive
// or a failed write is Io with libarchive's text. What was written before a failure stays.
[[nodiscard]] Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                     const UnpackLimits& limits = {}, const MemberRules& rules = {});

}  // namespace zentrix::releases
