/*
 * Reads, writes, copies and locks files, mostly judging an open descriptor with fstat instead of
 * trusting a name to stay the same. Replacing writes fill a locked temporary file in the target
 * folder, flush it, rename it over the name and flush the folder, so a reader meets the old
 * content or the new. A walk from "/" checks owner and mode part by part; OpenFolder keeps the
 * descriptor it ends with and works on names relative to it. StreamFile carries one descriptor for
 * piecewise access, and InterProcessLock holds an flock through its descriptor. Failures travel
 * back as Status or Result values.
 */
#include "os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "os/random.h"

namespace zentrix::os {

namespace {

// write may take fewer bytes than offered, so the view shrinks until nothing is left: of 10 bytes
// with 4 accepted, 6 go into the next round. Empty data succeeds without a system call. After an
// error the bytes already written stay in the file.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before a byte was written: the same view is offered again.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A rename or a new name survives a power cut once its folder has been flushed too. An empty path,
// which parent_path gives for a bare file name, stands for the current folder.
Status fsync_dir(const std::filesystem::path& dir) {
  unique_fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno());
  int rc = ::fsync(fd.get());
  int saved = errno;
  // EINVAL says that this file system cannot flush a folder, which is accepted. errno was saved
  // right after fsync, before another call could change it.
  if (rc != 0 && saved != EINVAL) return fail(AppError::io(std::error_code(saved, std::system_category())));
  return {};
}

constexpr std::string_view kTempInfix = ".tmp-";
// Spends four bits of one draw per digit, lowest first: a draw ending in 0x2f gives a suffix
// starting with "f2". is_temp_of accepts just this alphabet and length, so both must change
// together.
std::string random_suffix() {
  SecureRandom rng;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s += kHex[v & 0xF];
  return s;
}

// Must equal the number of digits random_suffix makes, or is_temp_of would recognise no leftover.
constexpr std::size_t kTempSuffixSize = 12;

// The exact length is compared first, which keeps the remove_prefix calls in range. For the leaf
// "a.json" the name "a.json.tmp-0123456789ab" fits with 6 + 5 + 12 = 23 characters; a temporary
// file of "a.json.bak" is longer and is left to that leaf's own sweep.
bool is_temp_of(std::string_view name, std::string_view leaf) {
  if (name.size() != leaf.size() + kTempInfix.size() + kTempSuffixSize || !name.starts_with(leaf)) return false;
  name.remove_prefix(leaf.size());
  if (!name.starts_with(kTempInfix)) return false;
  name.remove_prefix(kTempInfix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Every write holds an flock on its temporary file from creation to rename, so one whose
// lock can be taken was left by a writer that died half way (a kill -9, a power cut):
// such files of `leaf` in the folder are removed. Another writer's file in progress stays.
void remove_abandoned_temps(int dir_fd, std::string_view leaf) {
  // Opened anew because `dir_fd` may be an O_PATH descriptor, which cannot be listed. After
  // fdopendir succeeds the stream owns the descriptor and closedir closes it, so `listing` has to
  // let go of it.
  unique_fd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  (void)listing.release();
  // Names are gathered first and deleted after the listing is closed, so this loop does not change
  // the folder under readdir.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temp_of(entry->d_name, leaf)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // A link or a FIFO with a fitting name is neither followed nor waited for; what is not a
    // regular file stays.
    unique_fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The name is unlinked while the lock is held. A writer waiting for the same lock then finds a
    // link count of 0, which create_locked_temp tests for.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// A fresh temporary file for a write of `leaf`, locked for as long as it is open. A
// cleaner that took the lock in the instant before ours has unlinked it: then another.
Result<std::pair<unique_fd, std::string>> create_locked_temp(int dir_fd, std::string_view leaf) {
  for (;;) {
    std::string tmp = std::string(leaf) + std::string(kTempInfix) + random_suffix();
    // O_EXCL turns a name collision into an error instead of reusing the other file. Mode 0600
    // keeps the content private until the caller sets the final mode.
    unique_fd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(AppError::io_errno());
    struct stat st {};
    // fstat has to follow the lock: a link count read earlier could be outdated by a cleaner that
    // still held the lock.
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      auto err = AppError::io_errno();
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      return fail(err);
    }
    // A count of 0 means the name is gone and a later rename would fail, so the loop starts again
    // with a new suffix.
    if (st.st_nlink > 0) return std::pair{std::move(fd), std::move(tmp)};
  }
}

}  // namespace

// Recurses up to the nearest existing ancestor and makes folders on the way back: for "a/b/c" with
// "a" present, "a/b" and then "a/b/c". Folders that exist keep their mode, whatever `mode` says.
// An empty path means the current folder and succeeds.
Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The parent of "/" is "/" itself; the comparison ends the recursion there.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto st = create_dirs(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made the folder since the check above. A trailing slash leads here
    // too: the parent of "a/b/" is "a/b", which the recursion has just made.
    if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return fail(AppError::io_errno());
  }
  // mkdir applied the umask; the folder gets exactly `mode`.
  if (::chmod(dir.c_str(), mode) != 0) return fail(AppError::io_errno());
  return {};
}

// The temporary file lies in the target's own folder because rename does not work across file
// systems. Without `mode`, a regular file being replaced passes on its mode and a new one gets
// 0644. An error before the rename leaves the old file as it was; an error from the last folder
// flush is returned although the new content is already in place.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, std::optional<unsigned> mode) {
  const auto dir = path.parent_path();
  if (auto st = create_dirs(dir); !st) return st;
  unsigned final_mode = mode.value_or(0644);
  // The file at the name itself: a link there is replaced, so its target's owner and mode
  // have no say.
  struct stat old{};
  const bool replacing = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The mask drops the file type bits: 0100640 becomes 0640.
  if (!mode && replacing) final_mode = old.st_mode & 07777;
  unique_fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(AppError::io_errno());
  const std::string leaf = path.filename().string();
  remove_abandoned_temps(dir_fd.get(), leaf);
  auto created = create_locked_temp(dir_fd.get(), leaf);
  if (!created) return fail(created.error());
  unique_fd fd = std::move(created->first);
  const auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) / created->second;
  auto cleanup = [&] {
    fd.reset();
    ::unlink(tmp.c_str());
  };
  if (auto st = write_all(fd.get(), data); !st) {
    cleanup();
    return st;
  }
  // A file someone else owns (root's /etc/hosts, a config an installer chowned) stays
  // theirs. Only root may give a file away; for anyone else the replacement is theirs,
  // as it always was. An owner-only file holds a secret: it is never given away.
  const bool secret = (final_mode & 077) == 0;
  // Mode 0600 masked with 077 gives 0, so the old owner is not carried over; 0640 gives 040, so it
  // is. This runs before fchmod because a change of owner may clear the set-user-ID and
  // set-group-ID bits, which fchmod then sets as wanted.
  if (replacing && !secret && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
    // Taken before cleanup, whose close and unlink may change errno.
    auto err = AppError::io_errno();
    cleanup();
    return fail(err);
  }
  // The content must reach the disk before the real name points at it; otherwise a power cut after
  // the rename could leave an empty or partial file there.
  if (::fchmod(fd.get(), final_mode) != 0 || ::fsync(fd.get()) != 0) {
    auto err = AppError::io_errno();
    cleanup();
    return fail(err);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = AppError::io_errno();
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return fsync_dir(dir);
}

// Keeps the content next to its old place and frees the name: with the stamp "7", "a.json" becomes
// "a.json.corrupt-7". rename replaces an existing file of that name, so a caller that wants to
// keep earlier copies has to pass a different stamp.
Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path, std::string_view stamp) {
  std::filesystem::path aside = path.string() + ".corrupt-" + std::string(stamp);
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail(AppError::io_errno());
  return aside;
}

// Runs the sweep without writing anything. It is best effort: a folder that cannot be opened is
// passed over and no error is reported.
void remove_stale_temps(const std::filesystem::path& path) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  unique_fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) remove_abandoned_temps(dir_fd.get(), path.filename().string());
}

// The mask tells whether the kernel reports this attribute here at all; without it a cleared bit
// would mean nothing. A failed statx and missing support both give false, so false means "not
// known to be a mount point". With flags of 0 a link at `path` is followed.
bool is_mount_point(const std::filesystem::path& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Compares device numbers. stat follows links, so their targets count, and both paths must exist:
// a missing one is an error, not false.
Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa{};
  struct stat sb{};
  if (::stat(a.c_str(), &sa) != 0) return fail(AppError::io(fmt::format("{}: {}", a.string(), std::strerror(errno))));
  if (::stat(b.c_str(), &sb) != 0) return fail(AppError::io(fmt::format("{}: {}", b.string(), std::strerror(errno))));
  return sa.st_dev == sb.st_dev;
}

// Gives the file behind a link, so that a replacing write can land there and leave the link in
// place. For a link to nowhere canonical fails and the link's own path comes back.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto target = std::filesystem::canonical(path, ec);
  return ec ? path : target;
}

namespace {

// Everything up to the end. Past `max_bytes` it stops with an Io error naming `path`:
// counted while reading rather than taken from the size, as the file may grow meanwhile.
Result<std::string> read_to_end(const unique_fd& fd, const std::filesystem::path& path,
                                std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    if (n == 0) break;
    // Subtracting cannot wrap, as `out` is never longer than the limit, while adding could
    // overflow with the default maximum. With a limit of 10 and 8 bytes held, 2 more are accepted
    // and 3 are refused.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return fail(AppError::io(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// `flags` is added to the open flags, which is how callers ask for O_NOFOLLOW. The type is checked
// on the open descriptor, so the file examined is the one later read, even if the name is given to
// another file meanwhile.
Result<unique_fd> open_regular(const std::filesystem::path& path, int flags = 0) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
  // Without O_NOFOLLOW, ELOOP means too many links on the way and is reported as a plain errno
  // error below.
  if (!fd && errno == ELOOP && (flags & O_NOFOLLOW) != 0) {
    return fail(AppError::io("not a regular file: " + path.string()));
  }
  if (!fd) return fail(AppError::io_errno());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno());
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file: " + path.string()));
  return fd;
}

}  // namespace

// Follows links and sets no size limit, so the whole content has to fit in memory.
Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  return read_to_end(*fd, path);
}

// Refuses a link at the last part of `path`; links among the folders above it are still followed,
// as O_NOFOLLOW does not concern them.
Result<std::string> read_regular_file_itself(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_regular(path, O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  return read_to_end(*fd, path, max_bytes);
}

// Follows links like read_file but fails past `max_bytes`; a file of exactly that size is read in
// full.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  return read_to_end(*fd, path, max_bytes);
}

namespace {

// The folders and links a process trusts: root's, and for a process not running as root
// its own user's too.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string owner_rule() { return ::geteuid() == 0 ? "root" : "root or this user"; }

// The owner is checked first, for links too. Mode 0664 carries the group write bit and is refused,
// 0644 passes. A folder with 01777 passes because the sticky bit keeps users from renaming or
// deleting each other's entries; it does not stop them from adding new ones, which walk_trusted
// deals with itself.
Status check_trusted_entry(const struct stat& st, const std::filesystem::path& shown) {
  if (!trusted_owner(st.st_uid)) {
    return fail(AppError::permission_denied(
        fmt::format("{} belongs to another user (uid {}), not to {}", shown.string(), st.st_uid, owner_rule())));
  }
  // A link's own mode bits mean nothing; who owns it and the folder it lies in do.
  if (S_ISLNK(st.st_mode)) return {};
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
    return fail(AppError::permission_denied(
        fmt::format("{} is writable by group or others (mode {:o})", shown.string(), st.st_mode & 07777)));
  }
  return {};
}

// Drops the leading "/", "." and the empty part after a trailing slash: "/a/./b/" gives a, b. ".."
// is kept, because where it leads depends on links that are not resolved yet.
std::deque<std::string> path_parts(const std::filesystem::path& path) {
  std::deque<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  return parts;
}

// What walk_trusted does about a part that is not there: Passes ends the walk with `whole` false,
// Made makes the folder and goes on. Under a parent that group or others may write in, both end in
// an error.
enum class Missing { Passes, Made };

// When `whole` is false the two members differ: `fd` is the deepest folder that exists, while
// `path` names the missing part below it.
struct Walked {
  unique_fd fd;  // O_PATH of the last part reached
  std::filesystem::path path;  // as resolved
  bool whole = true;  // false: a part was missing and the walk stopped there
};

// Opens the entry `name` of the folder `at` itself (a link as the link), or with `create`
// a folder made there when it is missing (exactly kFolderMode). Empty when it is missing.
Result<unique_fd> open_part(int at, const std::string& name, bool create, const std::filesystem::path& shown) {
  // O_PATH needs no read permission on the entry and does not wake a device or FIFO. Together with
  // O_NOFOLLOW it yields a descriptor of the link itself, which fstat can examine.
  unique_fd fd(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT && create) {
    // EEXIST means someone else made the entry in the meantime; it is opened below and left to the
    // caller's checks.
    if (::mkdirat(at, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return fail(AppError::io(fmt::format("{}: {}", shown.string(), std::strerror(errno))));
    }
    // mkdirat applied the umask; the folder gets exactly kFolderMode.
    unique_fd made(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // fchmod does not work on an O_PATH descriptor, hence the extra one opened for reading. The
    // part is then opened as O_PATH again, so the caller gets the same kind either way.
    if (made) (void)::fchmod(made.get(), kFolderMode);
    fd.reset(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  // A success holding an empty descriptor, so callers test the Result for errors first and then
  // the descriptor for absence.
  if (!fd && errno == ENOENT) return unique_fd();
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", shown.string(), std::strerror(errno))));
  return fd;
}

// fstat accepts O_PATH descriptors as well, so this serves walked parts and opened files alike.
// `shown` is used for the error text alone.
Result<struct stat> stat_of(const unique_fd& fd, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io(fmt::format("{}: {}", shown.string(), std::strerror(errno))));
  return st;
}

// Opens `path` part by part from "/" without following a link by name: a link is read
// where it lies (in a folder already checked), and its target walked in turn. Each part
// reached is checked.
Result<Walked> walk_trusted(const std::filesystem::path& path, Missing missing) {
  std::error_code ec;
  // absolute puts the current folder in front but resolves neither links nor "..", which the loop
  // below does itself.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(AppError::io(ec));
  // The parts still to walk; a link puts the parts of its target at the front.
  std::deque<std::string> rest = path_parts(absolute);
  struct Step {
    unique_fd fd;
    std::filesystem::path path;
  };
  // A stack of the folders on the way, with "/" at the bottom. ".." goes back to a folder already
  // opened and checked instead of looking up a parent that may have changed.
  std::vector<Step> reached;
  unique_fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(AppError::io_errno());
  auto root_stat = stat_of(root, "/");
  if (!root_stat) return fail(root_stat.error());
  if (auto trusted = check_trusted_entry(*root_stat, "/"); !trusted) return fail(trusted.error());
  reached.push_back({std::move(root), "/"});
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // ".." at "/" stays at "/", so the bottom step is never popped and back() is always valid.
      if (reached.size() > 1) reached.pop_back();
      continue;
    }
    // A bare number that stays valid because the step owning it remains on the stack until after
    // the last use, the readlinkat below.
    const int at = reached.back().fd.get();
    const std::filesystem::path shown = reached.back().path / name;
    // Opened without creating at first, so that the parent's mode is judged before a folder is
    // made in it.
    auto part = open_part(at, name, false, shown);
    if (!part) return fail(part.error());
    if (!*part) {
      // Whoever may write in the deepest folder that exists may make the missing part
      // first, theirs (a sticky folder does not keep them from that): trusted neither to
      // come nor to be made here.
      auto parent = stat_of(reached.back().fd, reached.back().path);
      if (!parent) return fail(parent.error());
      if ((parent->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(AppError::permission_denied(
            fmt::format("{} does not exist yet, and {} is writable by group or others (mode {:o}), who may make it",
                        shown.string(), reached.back().path.string(), parent->st_mode & 07777)));
      }
      if (missing == Missing::Made) part = open_part(at, name, true, shown);
      if (!part) return fail(part.error());
    }
    // With Passes the walk ends here and the remaining parts are not looked at. With Made this is
    // reached if the new folder is gone again before it could be opened.
    if (!*part) {
      Walked out{std::move(reached.back().fd), shown, false};
      return out;
    }
    unique_fd fd = std::move(*part);
    auto entry = stat_of(fd, shown);
    if (!entry) return fail(entry.error());
    const struct stat& st = *entry;
    if (auto trusted = check_trusted_entry(st, shown); !trusted) return fail(trusted.error());
    if (S_ISLNK(st.st_mode)) {
      // The count runs over the whole walk, so links pointing at each other end in an error at the
      // 41st instead of circling for ever.
      if (++links > 40) return fail(AppError::io(fmt::format("{}: too many links", shown.string())));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(at, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(AppError::io(fmt::format("{}: {}", shown.string(), std::strerror(errno))));
      // readlinkat writes no terminating zero; its return value is the length.
      target.resize(static_cast<std::size_t>(n));
      const std::filesystem::path to(target);
      auto parts = path_parts(to);
      // Walking /a/l/c, where l points to x/y, leaves x, y, c to walk. The link itself was not
      // pushed, so a relative target continues from the folder that holds it, /a; an absolute
      // target goes back to the "/" step.
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (to.is_absolute()) reached.resize(1);
      continue;
    }
    // Something other than a folder may stand at the end of the path, as check_trusted_path also
    // takes files, but not in the middle.
    if (!rest.empty() && !S_ISDIR(st.st_mode)) {
      return fail(AppError::io(fmt::format("{} is not a folder", shown.string())));
    }
    reached.push_back({std::move(fd), shown});
  }
  // A folder that others may write in (a sticky one such as /tmp) may stand above a
  // trusted folder, never be one: anyone may put their own files there.
  auto last = stat_of(reached.back().fd, reached.back().path);
  if (!last) return fail(last.error());
  // Root's /tmp with mode 01777 passed as a step but fails as the end of the path, while a folder
  // of this user inside it with mode 0700 is accepted.
  if (S_ISDIR(last->st_mode) && (last->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(AppError::permission_denied(
        fmt::format("{} is a folder others may write in (mode {:o}); only a folder inside it can be trusted",
                    reached.back().path.string(), last->st_mode & 07777)));
  }
  Walked out{std::move(reached.back().fd), reached.back().path, true};
  return out;
}


}  // namespace

// A path whose end is missing passes too, provided group and others may not write in the deepest
// folder that exists: `whole` is not looked at.
Status check_trusted_path(const std::filesystem::path& path) {
  auto walked = walk_trusted(path, Missing::Passes);
  if (!walked) return fail(walked.error());
  return {};
}

// Needs the whole path, unlike check_trusted_path: a missing part is ENOENT unless `create` makes
// it. The descriptor from the walk is kept, so later calls act on the checked folder even if its
// name is given to another. The stored path is `dir` as passed in, not as resolved.
Result<OpenFolder> OpenFolder::open_trusted(const std::filesystem::path& dir, bool create) {
  auto walked = walk_trusted(dir, create ? Missing::Made : Missing::Passes);
  if (!walked) return fail(walked.error());
  if (!walked->whole) return fail(AppError::io(fmt::format("{}: {}", walked->path.string(), std::strerror(ENOENT))));
  struct stat st {};
  if (::fstat(walked->fd.get(), &st) != 0) return fail(AppError::io_errno());
  if (!S_ISDIR(st.st_mode)) return fail(AppError::io(fmt::format("{} is not a folder", walked->path.string())));
  return OpenFolder(std::move(walked->fd), dir);
}

// `share` is opened by name with links followed and without a check of owner or mode. The strict
// rules of inside() apply to `below` alone.
Result<OpenFolder> OpenFolder::open_below(const std::filesystem::path& share, const std::filesystem::path& below,
                                          bool create) {
  unique_fd fd(::open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", share.string(), std::strerror(errno))));
  return OpenFolder(std::move(fd), share).inside(below, create);
}

// Links are refused here instead of resolved, and so is "..", so the names in `below` cannot lead
// out of this folder. Owners and modes are not checked. An empty `below` or "." gives a second
// handle on the same folder.
Result<OpenFolder> OpenFolder::inside(const std::filesystem::path& below, bool create) const {
  const std::filesystem::path& share = path_;
  // A descriptor of its own for the loop to replace part by part, while fd_ stays as it is.
  unique_fd fd(::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", share.string(), std::strerror(errno))));
  if (below.is_absolute()) return fail(AppError::validation(fmt::format("{} is not inside a folder", below.string())));
  std::filesystem::path shown = share;
  for (const auto& part : below) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    shown /= name;
    if (name == "..") return fail(AppError::validation(fmt::format("{} leaves {}", shown.string(), share.string())));
    // Folders made for earlier parts stay when a later part fails.
    auto next = open_part(fd.get(), name, create, shown);
    if (!next) return fail(next.error());
    if (!*next) return fail(AppError::io(fmt::format("{}: {}", shown.string(), std::strerror(ENOENT))));
    auto st = stat_of(*next, shown);
    if (!st) return fail(st.error());
    if (S_ISLNK(st->st_mode)) return fail(AppError::permission_denied(fmt::format("{} is a link", shown.string())));
    if (!S_ISDIR(st->st_mode)) return fail(AppError::io(fmt::format("{} is not a folder", shown.string())));
    fd = std::move(*next);
  }
  return OpenFolder(std::move(fd), shown);
}

// Walks the stored path again from "/" with the owner and mode checks, and accepts a trusted link
// at `name`, both unlike inside(). A single name is required, so a slash or ".." cannot pick a
// folder somewhere else.
Result<OpenFolder> OpenFolder::folder(std::string_view name, bool create) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(AppError::validation(fmt::format("`{}` is not a folder name", name)));
  }
  return open_trusted(path_ / name, create);
}

namespace {

// openat leaves the folder behind its descriptor when the name holds a slash or is "..", and an
// absolute name ignores the descriptor altogether. The methods that take a name therefore depend
// on this check before they use it.
Status check_leaf_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(AppError::validation(fmt::format("`{}` is not a file name", name)));
  }
  return {};
}

// fsync fails on the O_PATH descriptor an OpenFolder keeps, so "." is opened for reading first.
// EINVAL is accepted as in fsync_dir.
Status fsync_folder_fd(int at) {
  unique_fd dir(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(AppError::io_errno());
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return fail(AppError::io_errno());
  return {};
}

}  // namespace

// The lambda runs before replace_file returns, so capturing `data` by reference is enough.
Status OpenFolder::write_file(std::string_view name, std::string_view data, unsigned mode) const {
  return replace_file(name, mode, [&](int fd) { return write_all(fd, data); });
}

// The source is opened before a temporary file is made, so a missing source leaves this folder
// untouched. Its path follows links and is not checked for owner or mode. An error halfway makes
// replace_file delete the temporary file, and the old content under `name` stays.
Status OpenFolder::copy_in(std::string_view name, const std::filesystem::path& source) const {
  auto in = StreamFile::open_read(source);
  if (!in) return fail(in.error());
  return replace_file(name, kOwnerOnly, [&](int fd) -> Status {
    // One buffer of 1 << 20 = 1048576 bytes serves the whole copy, so memory use does not grow
    // with the file.
    std::string buffer(1 << 20, '\0');
    for (;;) {
      auto n = in->read_some(buffer.data(), buffer.size());
      if (!n) return fail(n.error());
      if (*n == 0) return {};
      if (auto w = write_all(fd, std::string_view(buffer.data(), *n)); !w) return w;
    }
  });
}

// `fill` writes the content into a locked temporary file and must leave the descriptor open, as
// mode and flush still need it. An error up to and including the rename leaves an existing `name`
// as it was. In contrast to write_file_atomic, `mode` is applied as given and the old file's owner
// is not carried over.
Status OpenFolder::replace_file(std::string_view name, unsigned mode, const std::function<Status(int fd)>& fill) const {
  if (auto st = check_leaf_name(name); !st) return st;
  const std::string leaf(name);
  remove_abandoned_temps(fd_.get(), leaf);
  auto created = create_locked_temp(fd_.get(), leaf);
  if (!created) {
    return fail(AppError::io(fmt::format("{}: {}", (path_ / (leaf + std::string(kTempInfix))).string(),
                                         created.error().message)));
  }
  unique_fd fd = std::move(created->first);
  const std::string tmp = std::move(created->second);
  // The error comes in as an argument, so errno is read before the close and the unlink can change
  // it.
  auto failed = [&](AppError err) -> Status {
    fd.reset();
    ::unlinkat(fd_.get(), tmp.c_str(), 0);
    return fail(std::move(err));
  };
  if (auto st = fill(fd.get()); !st) return failed(st.error());
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return failed(AppError::io_errno());
  fd.reset();
  // The rename replaces a link at `name` itself rather than writing through it.
  if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), leaf.c_str()) != 0) return failed(AppError::io_errno());
  return fsync_folder_fd(fd_.get());
}

// O_EXCL tells a new file from an existing one: fchmod touches just the new one, the other keeps
// its mode. If the file vanishes between the two opens, the call fails instead of trying again.
// O_APPEND puts the bytes at the current end even when others append too. The data is not flushed
// to disk here.
Status OpenFolder::append_file(std::string_view name, std::string_view data, unsigned mode) const {
  if (auto st = check_leaf_name(name); !st) return st;
  const std::string leaf(name);
  unique_fd fd(::openat(fd_.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) {
    if (::fchmod(fd.get(), mode) != 0) return fail(AppError::io_errno());
  } else if (errno == EEXIST) {
    fd.reset(::openat(fd_.get(), leaf.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", (path_ / leaf).string(), std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno());
  if (!S_ISREG(st.st_mode)) return fail(AppError::io(fmt::format("{} is not a regular file", (path_ / leaf).string())));
  return write_all(fd.get(), data);
}

// O_NONBLOCK keeps the open from waiting on a FIFO, which the type check then refuses. Owner, mode
// and link count are not examined; read_file adds checks on owner and links.
Result<StreamFile> OpenFolder::open_read(std::string_view name) const {
  if (auto st = check_leaf_name(name); !st) return fail(st.error());
  const std::string leaf(name);
  unique_fd fd(::openat(fd_.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ELOOP) return fail(AppError::io(fmt::format("{} is a link, which is not followed", (path_ / leaf).string())));
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", (path_ / leaf).string(), std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno());
  if (!S_ISREG(st.st_mode)) return fail(AppError::io(fmt::format("{} is not a regular file", (path_ / leaf).string())));
  return StreamFile(std::move(fd));
}

// Makes a new file or fails: with O_EXCL an existing name is an error, a link to nowhere included.
// fchmod undoes the umask: 0666 under a umask of 022 would otherwise end as 0644.
Result<StreamFile> OpenFolder::create_file(std::string_view name, unsigned mode) const {
  if (auto st = check_leaf_name(name); !st) return fail(st.error());
  const std::string leaf(name);
  unique_fd fd(::openat(fd_.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", (path_ / leaf).string(), std::strerror(errno))));
  if (::fchmod(fd.get(), mode) != 0) return fail(AppError::io_errno());
  return StreamFile(std::move(fd));
}

// A file already gone counts as removed, so the call may be repeated. Folders are refused, as
// AT_REMOVEDIR is not passed, and a link is removed itself, not its target.
Status OpenFolder::remove_file(std::string_view name) const {
  if (auto st = check_leaf_name(name); !st) return st;
  const std::string leaf(name);
  if (::unlinkat(fd_.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(AppError::io(fmt::format("{}: {}", (path_ / leaf).string(), std::strerror(errno))));
  }
  return {};
}

// An existing `to` is replaced in one step. The flush secures the names, not the content, so a
// writer has to sync the file before renaming it.
Status OpenFolder::rename_file(std::string_view from, std::string_view to) const {
  if (auto st = check_leaf_name(from); !st) return st;
  if (auto st = check_leaf_name(to); !st) return st;
  const std::string source(from), target(to);
  if (::renameat(fd_.get(), source.c_str(), fd_.get(), target.c_str()) != 0) {
    return fail(AppError::io(fmt::format("{}: {}", (path_ / target).string(), std::strerror(errno))));
  }
  return fsync_folder_fd(fd_.get());
}

// This side is the open folder, whatever its name is by now; `other` is looked up by name, through
// links, and must exist.
Result<bool> OpenFolder::same_file_system(const std::filesystem::path& other) const {
  auto here = stat_of(fd_, path_);
  if (!here) return fail(here.error());
  struct stat there {};
  if (::stat(other.c_str(), &there) != 0) {
    return fail(AppError::io(fmt::format("{}: {}", other.string(), std::strerror(errno))));
  }
  return here->st_dev == there.st_dev;
}

// Inode numbers are unique within one file system, so the device has to match as well. Two
// different paths to one folder compare equal.
Result<bool> OpenFolder::same_folder(const OpenFolder& other) const {
  auto here = stat_of(fd_, path_);
  if (!here) return fail(here.error());
  auto there = stat_of(other.fd_, other.path_);
  if (!there) return fail(there.error());
  return here->st_dev == there->st_dev && here->st_ino == there->st_ino;
}

// The conditions are tested on the open file, not on its name. The owner has to be that of the
// folder, whoever that is, whereas read_own_file asks for root or this process's user. There is no
// size limit.
Result<std::string> OpenFolder::read_file(std::string_view name) const {
  auto in = open_read(name);
  if (!in) return fail(in.error());
  const std::filesystem::path shown = path_ / name;
  auto folder = stat_of(fd_, path_);
  if (!folder) return fail(folder.error());
  auto file = stat_of(in->fd_, shown);
  if (!file) return fail(file.error());
  // Another name of the file elsewhere (a hard link to a file of root's) would have its
  // bytes read, and written back, as this folder's.
  if (file->st_nlink > 1) {
    return fail(AppError::permission_denied(
        fmt::format("{} has another name elsewhere ({} links): only a file of its own is read", shown.string(),
                    file->st_nlink)));
  }
  if (file->st_uid != folder->st_uid) {
    return fail(AppError::permission_denied(fmt::format("{} belongs to user {}, not to the owner of its folder ({})",
                                                        shown.string(), file->st_uid, folder->st_uid)));
  }
  return read_to_end(in->fd_, shown);
}

// Accepts a file owned by root or this process's user that neither group nor others may write to;
// the folder's owner plays no part. The checks run on the open descriptor before a byte is read.
Result<std::string> OpenFolder::read_own_file(std::string_view name) const {
  if (auto st = check_leaf_name(name); !st) return fail(st.error());
  const std::filesystem::path shown = path_ / name;
  const std::string leaf(name);
  unique_fd fd(::openat(fd_.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Kept apart from the other errors, so a caller can treat an absent file differently from one
  // that may not be read.
  if (!fd && errno == ENOENT) return fail(AppError::not_found(shown.string()));
  if (!fd && errno == ELOOP) return fail(AppError::permission_denied(fmt::format("{} is a link", shown.string())));
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", shown.string(), std::strerror(errno))));
  auto st = stat_of(fd, shown);
  if (!st) return fail(st.error());
  if (!S_ISREG(st->st_mode)) return fail(AppError::io("not a regular file: " + shown.string()));
  if (auto trusted = check_trusted_entry(*st, shown); !trusted) return fail(trusted.error());
  return read_to_end(fd, shown);
}

Result<std::vector<OpenFolder::Entry>> OpenFolder::entries() const {
  unique_fd dir(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(AppError::io(fmt::format("{}: {}", path_.string(), std::strerror(errno))));
  // On success the stream owns the descriptor and closedir closes it, so `dir` has to let go to
  // avoid a second close.
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return fail(AppError::io(fmt::format("{}: {}", path_.string(), std::strerror(errno))));
  (void)dir.release();
  std::vector<Entry> out;
  while (const dirent* e = ::readdir(stream)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    EntryKind kind = EntryKind::Other;
    // The entry itself is described, not a link's target, so a link to a folder is listed as
    // Other. An entry that vanishes after readdir stays in the list as Other too.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) kind = EntryKind::Folder;
      if (S_ISREG(st.st_mode)) kind = EntryKind::File;
    }
    out.push_back({name, kind});
  }
  ::closedir(stream);
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The folder is walked twice: first to report a missing one as not_found, then by open_trusted for
// the handle to read from. The second walk repeats the checks, so the folder read from is one that
// passed them itself. A path ending in a slash has no file name and is refused.
Result<std::string> read_trusted_file(const std::filesystem::path& path) {
  if (!path.has_filename()) return fail(AppError::validation(fmt::format("{} is not a file name", path.string())));
  auto walked = walk_trusted(path.parent_path(), Missing::Passes);
  if (!walked) return fail(walked.error());
  if (!walked->whole) return fail(AppError::not_found(path.string()));
  auto folder = OpenFolder::open_trusted(path.parent_path(), false);
  if (!folder) return fail(folder.error());
  return folder->read_own_file(path.filename().string());
}

namespace {

// Makes the open file `fd` this process's with exactly `mode` (owner-only), when another
// owner or a wider mode was found.
Status keep_owner_only(const unique_fd& fd, const std::filesystem::path& path, unsigned mode) {
  auto st = stat_of(fd, path);
  if (!st) return fail(st.error());
  // Taking a file over needs privilege, so for an ordinary user this fails and the caller writes
  // nothing to the file.
  if (st->st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return fail(AppError::io(fmt::format("{}: it belongs to uid {} and could not be taken back: {}", path.string(),
                                         st->st_uid, AppError::io_errno().message)));
  }
  // The mask includes the set-ID and sticky bits, so a file at 04600 is also brought back to 0600.
  if ((st->st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  }
  return {};
}

}  // namespace

// Makes missing folders, then creates the file or opens the existing one. With an owner-only
// `mode` such as 0600 an existing file is brought to this owner and mode before the data goes in;
// with 0644 it keeps what it has.
Status append_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  if (auto st = create_dirs(path.parent_path()); !st) return st;
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) {
    // New: exactly `mode`, whatever the umask took away or left.
    if (::fchmod(fd.get(), mode) != 0) return fail(AppError::io_errno());
    return write_all(fd.get(), data);
  }
  // EEXIST is also what a link at the name gives, even one to nowhere; the second open then
  // refuses it.
  if (errno != EEXIST) return fail(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  // Never through a link planted at the name, nor waiting on a FIFO for a reader.
  fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ELOOP) return fail(AppError::io(fmt::format("{} is a link, which is not followed", path.string())));
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  auto st = stat_of(fd, path);
  if (!st) return fail(st.error());
  if (!S_ISREG(st->st_mode)) return fail(AppError::io(fmt::format("{} is not a regular file", path.string())));
  // A file kept owner-only may hold a secret: whatever owner and mode an older version
  // or a hand gave it, it is this process's alone before anything more is added. A file
  // with another name elsewhere is not taken over: that would change the other file too.
  if ((mode & 077) == 0) {
    if (st->st_nlink > 1) {
      return fail(AppError::io(fmt::format("{} has another name (a hard link), so it is not written", path.string())));
    }
    if (auto owned = keep_owner_only(fd, path, mode); !owned) return owned;
  }
  return write_all(fd.get(), data);
}

namespace {

// A lock file someone else made (or may write) would let them hold the lock for ever.
Status check_lock_file(const unique_fd& fd, const std::filesystem::path& lock_path) {
  auto st = stat_of(fd, lock_path);
  if (!st) return fail(st.error());
  if (!S_ISREG(st->st_mode)) return fail(AppError::io("not a regular file: " + lock_path.string()));
  // A lock file with mode 0664 is refused for its group write bit; one just made with at most 0600
  // passes.
  return check_trusted_entry(*st, lock_path);
}

}  // namespace

// Locks a companion file, "a.json.lock" for "a.json". A lock on the file itself would stay with
// the old inode once an atomic write renames a new file over the name. Waits without a time limit
// until the lock is free.
Result<InterProcessLock> InterProcessLock::acquire(const std::filesystem::path& file) {
  const auto lock_path = std::filesystem::path(file.string() + ".lock");
  if (auto st = create_dirs(lock_path.parent_path()); !st) return fail(st.error());
  unique_fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io(lock_path.string() + ": " + AppError::io_errno().message));
  if (auto own = check_lock_file(fd, lock_path); !own) return fail(own.error());
  // A signal can interrupt the wait; EINTR simply waits again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(AppError::io_errno());
  }
  // The lock goes with the open descriptor, so a lock file left on disk does not by itself mean
  // that someone holds the lock.
  return InterProcessLock(std::move(fd));
}

// Takes the path of the lock file itself, with no ".lock" added, and does not wait. A lock held
// elsewhere is a success with an empty optional; errors are kept for real failures.
Result<std::optional<InterProcessLock>> InterProcessLock::try_acquire_path(const std::filesystem::path& lock_path) {
  if (auto st = create_dirs(lock_path.parent_path()); !st) return fail(st.error());
  unique_fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io(lock_path.string() + ": " + AppError::io_errno().message));
  if (auto own = check_lock_file(fd, lock_path); !own) return fail(own.error());
  return try_lock(std::move(fd));
}

// Owns `fd` from here on: if the lock is taken, the descriptor is closed on return and another try
// needs a new one. flock counts per open, so a second open within the same process is turned away
// like another process.
Result<std::optional<InterProcessLock>> InterProcessLock::try_lock(unique_fd fd) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InterProcessLock>{};
    return fail(AppError::io_errno());
  }
  return std::optional<InterProcessLock>(InterProcessLock(std::move(fd)));
}

// Follows links and accepts whatever opens for reading; on a FIFO without a writer the open waits.
// open_regular is the stricter choice.
Result<StreamFile> StreamFile::open_read(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  return StreamFile(std::move(fd));
}

Result<StreamFile> StreamFile::open_regular_itself(const std::filesystem::path& path) {
  // Qualified, because the static member open_regular would otherwise hide the free function.
  auto fd = zentrix::os::open_regular(path, O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  return StreamFile(std::move(*fd));
}

Result<StreamFile> StreamFile::open_regular(const std::filesystem::path& path) {
  auto fd = zentrix::os::open_regular(path);
  if (!fd) {
    AppError error = fd.error();
    // Some errors of the free function already name the path ("not a regular file: ..."), while
    // those made from errno alone do not. The test keeps it from being printed twice.
    if (error.message.find(path.string()) == std::string::npos) error.message = path.string() + ": " + error.message;
    return fail(error);
  }
  return StreamFile(std::move(*fd));
}

Result<StreamFile> StreamFile::create_private(const std::filesystem::path& path) {
  // A file already there is removed, not emptied: emptied, it would keep its mode and
  // owner, and whoever holds it open would read what is written next.
  for (int attempt = 0;; ++attempt) {
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
    if (fd) {
      if (::fchmod(fd.get(), kOwnerOnly) != 0) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
      return StreamFile(std::move(fd));
    }
    // Up to three tries: an existing name is unlinked after the first and second, and a third
    // EEXIST is reported, so a name that keeps coming back cannot hold the loop. ENOENT from
    // unlink means someone else removed it first, which is just as good.
    if (errno != EEXIST || attempt == 2 || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
      return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
    }
  }
}

// Unlike create_private this empties an existing file, which keeps its owner and mode. A new one
// gets 0666 less the umask, so 0644 under 022. A link at the name is refused.
Result<StreamFile> StreamFile::create(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  return StreamFile(std::move(fd));
}

// May return fewer bytes than asked for before the end is reached, so callers loop until it
// returns 0. `size` must be above 0, or the 0 would look like the end.
Result<std::size_t> StreamFile::read_some(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io_errno());
    return static_cast<std::size_t>(n);
  }
}

// pread leaves the file position alone, so this can be mixed with read_some. An offset at or past
// the end gives 0. The file has to be seekable.
Result<std::size_t> StreamFile::read_at(std::uint64_t offset, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io_errno());
    return static_cast<std::size_t>(n);
  }
}

// The size at this moment; a file being written may have another one by the time it is read.
Result<std::uint64_t> StreamFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(AppError::io_errno());
  return static_cast<std::uint64_t>(st.st_size);
}

// Qualified, because plain write_all would find this member instead of the free function.
Status StreamFile::write_all(std::string_view data) { return zentrix::os::write_all(fd_.get(), data); }

// Flushes the content but not the folder entry; for a new file the name needs a folder flush as
// well, which flush_to_disk does.
Status StreamFile::sync() {
  if (::fsync(fd_.get()) != 0) return fail(AppError::io_errno());
  return {};
}

Status copy_file_flushed(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Opened before the other overload replaces the target, so a missing source does not cost an
  // existing target.
  auto in = StreamFile::open_read(source);
  if (!in) return fail(in.error());
  return copy_file_flushed(*in, target);
}

// Copies from the source's current position, so one already partly read gives just the rest. The
// target is made anew and owner-only, without the source's mode. After an error the part copied so
// far remains at `target` for the caller to deal with.
Status copy_file_flushed(StreamFile& source, const std::filesystem::path& target) {
  auto out = StreamFile::create_private(target);
  if (!out) return fail(out.error());
  std::string buffer(1 << 20, '\0');
  for (;;) {
    auto n = source.read_some(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = out->write_all(std::string_view(buffer.data(), *n)); !w) return w;
  }
  return out->sync();
}

// fsync covers data written through other descriptors too, so a file closed earlier can be secured
// by its path. The folder follows, which makes the name as durable as the content. A link at
// `path` is refused.
Status flush_to_disk(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  if (::fsync(fd.get()) != 0) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  return fsync_dir(path.parent_path());
}

// chmod takes no notice of the umask, so the mode is set exactly; a link is followed to its
// target.
Status set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(AppError::io_errno());
  return {};
}

// `extension` includes the dot and case counts: ".json" finds "a.json" but not "a.JSON", nor a
// file called just ".json", which has no extension. Entries are not checked for their type, so a
// folder named "x.json" is listed too.
Result<std::vector<std::filesystem::path>> files_with_extension(const std::filesystem::path& dir,
                                                               std::string_view extension) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(AppError::io(ec));
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    if (it->path().extension() == extension) files.push_back(it->path());
  }
  // Directory order is not fixed; comparing the names byte by byte gives the same order whatever
  // the locale.
  std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

}  // namespace zentrix::os
