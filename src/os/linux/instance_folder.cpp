/*
 * Finds, opens and checks the folder for the single-instance files, and opens files in it. open()
 * works downwards: it picks the parent, checks the parent's owner, then makes and opens the leaf
 * relative to the parent's descriptor. The Folder it returns carries that descriptor and the
 * parent's owner, which open_file, path_through_fd and trusted_peer all build on. Checks are made
 * on descriptors already open, so what was checked is what gets used.
 */
#include "os/linux/instance_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "os/environment.h"
#include "os/file.h"
#include "os/paths.h"

namespace zentrix::os::instance_folder {

namespace {

constexpr unsigned kLeafMode = 0700;

// The user a root copy was started for by pkexec; none otherwise.
std::optional<unsigned> elevating_user() {
  // The variable counts only for a root process; in any other it is ignored, so it cannot widen
  // whose folder is accepted.
  if (::geteuid() != 0) return std::nullopt;
  const std::string text = env_or("PKEXEC_UID");
  unsigned uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The whole text must be a number: "1000" gives 1000, while "1000x" stops early at the x and
  // gives none, as does an empty or overflowing value.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

AppError refused(const std::filesystem::path& path, std::string_view why) {
  return AppError::permission_denied(fmt::format("refusing the runtime folder {}: {}", path.string(), why));
}

AppError refused_file(const std::filesystem::path& path, std::string_view why) {
  return AppError::permission_denied(fmt::format("refusing {}: {}", path.string(), why));
}

// Opens a folder (relative to `at`, or a path) without following a link at its last step.
Result<unique_fd> open_folder(int at, const std::filesystem::path& path, const std::filesystem::path& shown) {
  unique_fd fd(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  struct stat st{};
  // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR rather than ELOOP.
  // The second look tells a link from an ordinary file, but only to choose the message; the open
  // has failed either way.
  if (err == ELOOP || (err == ENOTDIR && ::fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(st.st_mode))) {
    return fail(refused(shown, "it is a symbolic link"));
  }
  return fail(AppError::io(shown.string() + ": " + std::error_code(err, std::system_category()).message()));
}

struct Place {
  std::filesystem::path parent;
  std::string leaf;
  bool own_state = false;  // the program's state folder, not a runtime folder
};

Place place() {
  if (auto v = env_or("XDG_RUNTIME_DIR"); !v.empty()) return {v, "zelv-zentrix", false};
  return {base_dir(), "run", true};
}

}  // namespace

std::string base_name(std::string_view mutex_name) {
  constexpr std::string_view kLocal = "Local\\";
  if (!mutex_name.starts_with(kLocal)) return {};
  return std::string(mutex_name.substr(kLocal.size()));
}

std::filesystem::path path() {
  const auto p = place();
  return p.parent / p.leaf;
}

Result<Folder> open() {
  const auto [parent, leaf, own_state] = place();
  // The program's own state folder may be made; a user's runtime folder never is.
  if (own_state) {
    if (auto made = create_dirs(parent); !made) return fail(made.error());
  }
  const auto self = static_cast<unsigned>(::geteuid());
  const auto elevating = elevating_user();

  auto parent_fd = open_folder(AT_FDCWD, parent, parent);
  if (!parent_fd) return fail(parent_fd.error());
  struct stat parent_st{};
  if (::fstat(parent_fd->get(), &parent_st) != 0) return fail(AppError::io_errno());
  // Comparing with an empty optional is always unequal, so without an elevating user only this
  // process's own uid passes. For a root copy started by uid 1000, both 0 and 1000 pass.
  if (parent_st.st_uid != self && parent_st.st_uid != elevating) {
    return fail(refused(parent, fmt::format("it belongs to uid {}, not to uid {}{}", parent_st.st_uid,
                                            elevating.value_or(self), elevating ? " who started this copy" : "")));
  }

  const auto where = parent / leaf;
  // EEXIST is accepted here because the leaf usually remains from an earlier start, or another
  // copy has just made it; the open and owner check below decide whether it may be used.
  if (::mkdirat(parent_fd->get(), leaf.c_str(), kLeafMode) != 0 && errno != EEXIST) {
    return fail(AppError::io(where.string() + ": " + AppError::io_errno().message));
  }
  auto fd = open_folder(parent_fd->get(), leaf, where);
  if (!fd) return fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail(AppError::io_errno());
  // The parent's owner is the normal case. This process's uid is let through as well, because a
  // leaf that root has just made in a user's folder still belongs to root until the fchown below.
  if (st.st_uid != parent_st.st_uid && st.st_uid != self) {
    return fail(refused(where, fmt::format("it belongs to uid {}, not to the runtime folder's owner (uid {})", st.st_uid,
                                          parent_st.st_uid)));
  }
  // Made by this root copy in the user's folder: the user's next copy must be able to use it.
  if (st.st_uid != parent_st.st_uid && ::fchown(fd->get(), parent_st.st_uid, parent_st.st_gid) != 0) {
    return fail(AppError::io(where.string() + ": " + AppError::io_errno().message));
  }
  // The owner is the parent's, not the one in st, which was read before the fchown and may still
  // say root.
  return Folder{std::move(*fd), where, parent_st.st_uid, parent_st.st_gid};
}

Result<unique_fd> open_file(const Folder& folder, std::string_view name) {
  const std::string leaf(name);
  const auto shown = folder.path / leaf;
  // A new file first, so that only a file this process made is ever given away.
  unique_fd fd(::openat(folder.fd.get(), leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
  const bool made = static_cast<bool>(fd);
  if (!made && errno == EEXIST) {
    // Opened without O_CREAT, so a file that vanished in between is an error, not a new file.
    // O_NONBLOCK keeps the open from hanging on special files such as a FIFO, which the type check
    // below then refuses.
    fd.reset(::openat(folder.fd.get(), leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (!fd) {
    if (errno == ELOOP) return fail(refused_file(shown, "it is a symbolic link"));
    return fail(AppError::io(shown.string() + ": " + AppError::io_errno().message));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno());
  if (!S_ISREG(st.st_mode)) return fail(refused_file(shown, "it is not a plain file"));
  // A second name means the same file can also be reached from outside this folder, so locking or
  // writing it here would touch that one too.
  if (st.st_nlink != 1) return fail(refused_file(shown, "it has other names (a hard link)"));
  const auto self = static_cast<unsigned>(::geteuid());
  if (st.st_uid != self && st.st_uid != folder.owner_uid) {
    return fail(refused_file(shown, fmt::format("it belongs to uid {}", st.st_uid)));
  }
  // A file that was already there keeps its mode and owner. For a new one, fchmod sets the exact
  // mode whatever the umask took away at creation.
  if (made) {
    if (::fchmod(fd.get(), kOwnerOnly) != 0) return fail(AppError::io_errno());
    if (st.st_uid != folder.owner_uid && ::fchown(fd.get(), folder.owner_uid, folder.owner_gid) != 0) {
      return fail(AppError::io(shown.string() + ": " + AppError::io_errno().message));
    }
  }
  return fd;
}

// Holds only in this process and while folder.fd stays open, since the number in it is that
// descriptor's; another process needs path() instead.
std::string path_through_fd(const Folder& folder, std::string_view name) {
  return fmt::format("/proc/self/fd/{}/{}", folder.fd.get(), name);
}

bool trusted_peer(const Folder& folder, unsigned uid) {
  return uid == static_cast<unsigned>(::geteuid()) || uid == 0 || uid == folder.owner_uid;
}

}  // namespace zentrix::os::instance_folder
