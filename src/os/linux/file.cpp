#include "os/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>

#include "os/random.h"

namespace zentrix::os {

namespace {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status fsync_dir(const std::filesystem::path& dir) {
  unique_fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno());
  int rc = ::fsync(fd.get());
  int saved = errno;
  if (rc != 0 && saved != EINVAL) return fail(AppError::io(std::error_code(saved, std::system_category())));
  return {};
}

constexpr std::string_view kTempInfix = ".tmp-";

std::string random_suffix() {
  SecureRandom rng;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s += kHex[v & 0xF];
  return s;
}

}  // namespace

Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto st = create_dirs(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return fail(AppError::io_errno());
  }
  // mkdir applied the umask; the folder gets exactly `mode`.
  if (::chmod(dir.c_str(), mode) != 0) return fail(AppError::io_errno());
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, std::optional<unsigned> mode) {
  const auto dir = path.parent_path();
  if (auto st = create_dirs(dir); !st) return st;
  unsigned final_mode = mode.value_or(0644);
  struct stat old{};
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (!mode && replacing) final_mode = old.st_mode & 07777;
  const auto tmp = std::filesystem::path(path.string() + std::string(kTempInfix) + random_suffix());
  unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_errno());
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
  // as it always was.
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
    auto err = AppError::io_errno();
    cleanup();
    return fail(err);
  }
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

void remove_stale_temps(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTempInfix);
  std::error_code ec;
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(prefix) && it->is_regular_file(ignored)) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

bool is_mount_point(const std::filesystem::path& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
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
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return fail(AppError::io(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<unique_fd> open_regular(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno());
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file: " + path.string()));
  return fd;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno());
  return read_to_end(fd, path);
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  return read_to_end(*fd, path);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  return read_to_end(*fd, path, max_bytes);
}

Status append_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  if (auto st = create_dirs(path.parent_path()); !st) return st;
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode));
  if (fd) {
    // New: exactly `mode`, whatever the umask took away or left.
    if (::fchmod(fd.get(), mode) != 0) return fail(AppError::io_errno());
  } else if (errno == EEXIST) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (!fd) return fail(AppError::io_errno());
  return write_all(fd.get(), data);
}

Result<InterProcessLock> InterProcessLock::acquire(const std::filesystem::path& file) {
  const auto lock_path = std::filesystem::path(file.string() + ".lock");
  if (auto st = create_dirs(lock_path.parent_path()); !st) return fail(st.error());
  unique_fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io(lock_path.string() + ": " + AppError::io_errno().message));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(AppError::io_errno());
  }
  return InterProcessLock(std::move(fd));
}

Result<std::optional<InterProcessLock>> InterProcessLock::try_acquire_path(const std::filesystem::path& lock_path) {
  if (auto st = create_dirs(lock_path.parent_path()); !st) return fail(st.error());
  unique_fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io(lock_path.string() + ": " + AppError::io_errno().message));
  return try_lock(std::move(fd));
}

Result<std::optional<InterProcessLock>> InterProcessLock::try_lock(unique_fd fd) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InterProcessLock>{};
    return fail(AppError::io_errno());
  }
  return std::optional<InterProcessLock>(InterProcessLock(std::move(fd)));
}

Result<StreamFile> StreamFile::open_read(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  return StreamFile(std::move(fd));
}

Result<StreamFile> StreamFile::create_private(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
  if (!fd) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  return StreamFile(std::move(fd));
}

Result<std::size_t> StreamFile::read_some(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io_errno());
    return static_cast<std::size_t>(n);
  }
}

Status StreamFile::write_all(std::string_view data) { return zentrix::os::write_all(fd_.get(), data); }

Status StreamFile::sync() {
  if (::fsync(fd_.get()) != 0) return fail(AppError::io_errno());
  return {};
}

Status copy_file_flushed(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto in = StreamFile::open_read(source);
  if (!in) return fail(in.error());
  auto out = StreamFile::create_private(target);
  if (!out) return fail(out.error());
  std::string buffer(1 << 20, '\0');
  for (;;) {
    auto n = in->read_some(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = out->write_all(std::string_view(buffer.data(), *n)); !w) return w;
  }
  return out->sync();
}

Status flush_to_disk(const std::filesystem::path& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  if (::fsync(fd.get()) != 0) return fail(AppError::io(path.string() + ": " + AppError::io_errno().message));
  return fsync_dir(path.parent_path());
}

Status set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(AppError::io_errno());
  return {};
}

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
  std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

}  // namespace zentrix::os
