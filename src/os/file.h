#pragma once

// Whole-file writes that a reader never sees half done, and a lock that several
// processes take before they rewrite a shared file.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "os/unique_fd.h"

namespace zentrix::os {

// Permission bits for files that hold secrets.
inline constexpr unsigned kOwnerOnly = 0600;
// Folders of the installation, and the logs in them: whatever the process umask is
// (000 under some service managers), nobody else may write there.
inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kLogMode = 0640;

// Creates `dir` and its missing parents, each new one with exactly `mode` (the umask
// is not applied). Folders that exist keep their mode.
[[nodiscard]] Status create_dirs(const std::filesystem::path& dir, unsigned mode = kFolderMode);

// Writes `data` to a temporary file in the same folder, flushes it to disk, renames it
// over `path` and flushes the folder. The folder is created (kFolderMode) when missing. A new file
// gets `mode` (default 0644); a replaced file keeps the old one's mode unless `mode` is given,
// and its owner and group as far as this process may give them (root always may), except
// that an owner-only file (it holds a secret) stays this process's. A link at `path` is
// replaced, never written through. The temporary file is locked (flock) while it is
// written; temporary files of `path` that earlier writes killed half way left behind (no
// one holds their lock) are removed first.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                       std::optional<unsigned> mode = std::nullopt);

// Removes what saves of `path` that were killed half way left behind (the temporary
// files of write_file_atomic, created owner-only, which may hold a whole secret file).
// A writer's file in progress is locked and stays.
void remove_stale_temps(const std::filesystem::path& path);

// Whether `path` is itself the root of a mount, as a bind-mounted file is (/etc/hosts in a
// container). Such a file cannot be replaced by a rename (EBUSY), only rewritten in place.
[[nodiscard]] bool is_mount_point(const std::filesystem::path& path);

// Whether the two paths (links followed) lie on one file system: the same device. An Io
// error when either cannot be looked at.
[[nodiscard]] Result<bool> same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

// Moves a file that no longer reads out of the way, to "<path>.corrupt-<stamp>", where it
// stays for whoever wants to look at it. Returns the new path.
[[nodiscard]] Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path,
                                                              std::string_view stamp);

// Where a whole-file write of `path` must go so that a symbolic link there stays a link:
// the file it leads to (every link followed), or `path` itself when it is no link or
// leads nowhere.
[[nodiscard]] std::filesystem::path write_target(const std::filesystem::path& path);

// Reads `path` only when it is a regular file (after following links): a FIFO, device or
// socket left where a file was expected is an Io error instead of a read that never
// returns (or never ends), and a folder is an Io error too.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);
// The same for a file that must stay small (a key a person picked): one larger than
// `max_bytes` is an Io error, read no further than that.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same, with a link at `path` itself not followed: it is "not a regular file" either.
[[nodiscard]] Result<std::string> read_regular_file_itself(const std::filesystem::path& path, std::size_t max_bytes);

// A file read or written piece by piece (archives, dumps, logs too large to hold whole).
class OpenFolder;

class StreamFile {
 public:
  [[nodiscard]] static Result<StreamFile> open_read(const std::filesystem::path& path);
  // Only a regular file at `path` itself: never through a link there, never waiting on a FIFO.
  [[nodiscard]] static Result<StreamFile> open_regular_itself(const std::filesystem::path& path);
  // Only a regular file, a link at `path` followed: never waiting on a FIFO, never a folder
  // or a device. A failure names `path`.
  [[nodiscard]] static Result<StreamFile> open_regular(const std::filesystem::path& path);
  // A new file, owner-only, whatever was at `path` before (a file there, or a link, is
  // removed first, never written through).
  [[nodiscard]] static Result<StreamFile> create_private(const std::filesystem::path& path);
  // Created (as the umask leaves 0666) or emptied, never through a symbolic link at `path`.
  [[nodiscard]] static Result<StreamFile> create(const std::filesystem::path& path);

  // Up to `size` bytes; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> read_some(char* data, std::size_t size);
  // Up to `size` bytes from `offset` (the file's position stays); 0 past its end.
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, char* data, std::size_t size);
  // The size of what was opened.
  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] Status write_all(std::string_view data);
  // Everything written is on the disk.
  [[nodiscard]] Status sync();

 private:
  friend class OpenFolder;
  explicit StreamFile(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;
};

// Copies `source` into a new owner-only `target` (no symbolic link followed there), flushed
// to the disk before it returns, so that a rename that follows publishes a whole file.
[[nodiscard]] Status copy_file_flushed(const std::filesystem::path& source, const std::filesystem::path& target);
// The same from a file already open (one opened in a folder reached with no link followed).
[[nodiscard]] Status copy_file_flushed(StreamFile& source, const std::filesystem::path& target);

// Flushes the file `path` and the folder that holds its name to the disk, so that a file
// written by someone else (a library that renames its own temporary file into place) is
// whole and under its name after a power cut.
[[nodiscard]] Status flush_to_disk(const std::filesystem::path& path);

// Sets exactly `mode` on `path`, whatever the umask did when it was made.
[[nodiscard]] Status set_mode(const std::filesystem::path& path, unsigned mode);

// The entries of `dir` whose extension is exactly `extension` (".sql"), sorted by
// file name as byte strings.
[[nodiscard]] Result<std::vector<std::filesystem::path>> files_with_extension(const std::filesystem::path& dir,
                                                                            std::string_view extension);

// Appends `data` in one write to `path` (created with exactly `mode` when missing). With an
// owner-only `mode` (the file may hold a secret) a file found with another owner or mode
// is made this process's with exactly `mode` first.
[[nodiscard]] Status append_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// The folders a process may trust with what it runs and writes: each one on the way, and
// each link followed, belongs to root or (for a process not running as root) to this
// process's user, and none is writable by group or others (a sticky folder such as /tmp
// passes on the way: nobody else may replace what is in it; it is never trusted itself,
// as anyone may put their own files there). Links are followed only where they lie
// in such a folder, so nobody else can point a checked path somewhere new.
//
// Ok when `path` (a file or a folder) passes; a part that does not exist yet passes when
// nobody else may write in the deepest folder that does (not in a sticky /tmp: another
// user could make the part first). Else PermissionDenied naming the first path that fails
// and why.
[[nodiscard]] Status check_trusted_path(const std::filesystem::path& path);

// A record the program keeps in one of its folders, read only when that folder passes
// check_trusted_path and the file is what OpenFolder::read_own_file takes; NotFound when
// the file (or its folder) does not exist.
[[nodiscard]] Result<std::string> read_trusted_file(const std::filesystem::path& path);

// A folder held open: files are made in it relative to the open folder, never through a
// link at their own name, and are never given to another user.
class OpenFolder {
 public:
  // Opens `dir` as check_trusted_path checks it; with `create`, missing folders are made
  // (kFolderMode) on the way.
  [[nodiscard]] static Result<OpenFolder> open_trusted(const std::filesystem::path& dir, bool create);
  // Opens the folder `below` (a relative path) inside `share`, a folder taken as it
  // resolves and whoever owns it (a mounted share): below it no link is followed, so a link
  // planted in the share is refused rather than written through. With `create`, missing
  // folders are made (kFolderMode).
  [[nodiscard]] static Result<OpenFolder> open_below(const std::filesystem::path& share,
                                                     const std::filesystem::path& below, bool create);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The folder `below` (a relative path) inside this one, reached without following any
  // link on the way, whoever owns the folders there (a tree other programs write in);
  // with `create`, missing folders are made (kFolderMode).
  [[nodiscard]] Result<OpenFolder> inside(const std::filesystem::path& below, bool create) const;
  // What the folder holds, sorted by name; a link is Other, never followed.
  enum class EntryKind { Folder, File, Other };
  struct Entry {
    std::string name;
    EntryKind kind;
  };
  [[nodiscard]] Result<std::vector<Entry>> entries() const;
  // The folder `name` in this one, opened (made with `create`) by the trusted rule.
  [[nodiscard]] Result<OpenFolder> folder(std::string_view name, bool create) const;
  // The whole file `name` replaced at once (a temporary file renamed over it, flushed),
  // with exactly `mode`.
  [[nodiscard]] Status write_file(std::string_view name, std::string_view data, unsigned mode) const;
  // The same with the bytes of the file `source`, owner-only.
  [[nodiscard]] Status copy_in(std::string_view name, const std::filesystem::path& source) const;
  // Appends `data` in one write to `name` (created with exactly `mode` when missing).
  [[nodiscard]] Status append_file(std::string_view name, std::string_view data, unsigned mode) const;
  // The regular file `name`, not followed through a link, owned by the folder's owner and
  // with no other name (a hard link someone made to a file elsewhere), else PermissionDenied.
  [[nodiscard]] Result<std::string> read_file(std::string_view name) const;
  // The regular file `name` as a record of the program's own: not a link, owned by root
  // (or this process's user) and writable by nobody else, else PermissionDenied; NotFound
  // when there is none.
  [[nodiscard]] Result<std::string> read_own_file(std::string_view name) const;
  // The same, opened to be read piece by piece: what was opened is checked (a regular
  // file), so a link or a FIFO swapped in at the name is an Io error.
  [[nodiscard]] Result<StreamFile> open_read(std::string_view name) const;
  // A new file `name` to be written piece by piece, with exactly `mode` (a link or anything
  // else already at the name is an Io error: nothing is written through it).
  [[nodiscard]] Result<StreamFile> create_file(std::string_view name, unsigned mode) const;
  // Removes the file `name` (a link there itself, never what it leads to); gone already is ok.
  [[nodiscard]] Status remove_file(std::string_view name) const;
  // Renames `from` to `to` in this folder, replacing whatever is at `to` (a link there
  // itself, never what it leads to), and flushes the folder.
  [[nodiscard]] Status rename_file(std::string_view from, std::string_view to) const;
  // Whether the folder lies on the file system of `other` (links followed there).
  [[nodiscard]] Result<bool> same_file_system(const std::filesystem::path& other) const;
  // Whether `other` is this very folder (a share unmounted, or a folder put in place of
  // this one since it was opened, is another).
  [[nodiscard]] Result<bool> same_folder(const OpenFolder& other) const;

 private:
  OpenFolder(unique_fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Writes a new owner-only temporary file with `fill`, then renames it over `name`.
  [[nodiscard]] Status replace_file(std::string_view name, unsigned mode,
                                    const std::function<Status(int fd)>& fill) const;
  unique_fd fd_;  // O_PATH
  std::filesystem::path path_;
};

// An exclusive lock that processes (this one and others) take on "<file>.lock" before they
// rewrite a shared file, held until destroyed. A lock file that belongs to another user or
// that others may write is refused (PermissionDenied): nobody else can hold it. Blocks until it is free. (Not to be confused
// with the file_lock module, which finds and ends the processes holding a file.)
class InterProcessLock {
 public:
  [[nodiscard]] static Result<InterProcessLock> acquire(const std::filesystem::path& file);
  // Takes the lock on `lock_path` itself; fails at once (empty result) when another holds it.
  // Neither form follows a symbolic link at the lock file's own name.
  [[nodiscard]] static Result<std::optional<InterProcessLock>> try_acquire_path(
      const std::filesystem::path& lock_path);
  // Takes the lock on a file already open (one opened relative to a checked folder).
  [[nodiscard]] static Result<std::optional<InterProcessLock>> try_lock(unique_fd fd);

 private:
  explicit InterProcessLock(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;  // closing it releases the flock
};

}  // namespace zentrix::os
