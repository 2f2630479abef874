#pragma once

// The folder of the "Local\" single-instance files (the instance lock, the hand-over
// socket and its lock), opened once and checked, and the files made in it. Private to
// src/os/linux.
//
// A copy started as root for a user ("restart as administrator") keeps these files in that
// user's runtime folder, so that the user's copies and root's copy see one another's lock
// and socket. The folder is the user's, so root never goes through it by path: the folder
// is opened without following a link and checked to belong to this process's user or to
// the user who elevated it (pkexec's PKEXEC_UID), and every file in it is opened, made and
// given away through descriptors relative to it.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "os/unique_fd.h"

namespace zentrix::os::instance_folder {

struct Folder {
  unique_fd fd;
  std::filesystem::path path;
  // Who the files made in it are given to: the owner of the runtime folder.
  unsigned owner_uid = 0;
  unsigned owner_gid = 0;
};

// "X" of a "Local\X" name; empty for any other name.
[[nodiscard]] std::string base_name(std::string_view mutex_name);

// $XDG_RUNTIME_DIR/zelv-zentrix, else the base directory's "run".
[[nodiscard]] std::filesystem::path path();

// Opens path(); the leaf folder is made
// (0700) when missing. Refused, with the reason, when the runtime folder or the leaf is a
// symbolic link or belongs to someone else.
[[nodiscard]] Result<Folder> open();

// Opens `name` in the folder for reading and writing, made owner-only and given to the
// folder's owner when it is new. Refused when it is a symbolic link, not a plain file, has
// other names (a hard link), or belongs to neither this user nor the folder's owner.
[[nodiscard]] Result<unique_fd> open_file(const Folder& folder, std::string_view name);

// A path to `name` in the folder that resolves through the open descriptor (for calls that
// only take a path, such as bind): a link swapped in above it is never followed.
[[nodiscard]] std::string path_through_fd(const Folder& folder, std::string_view name);

// Whether a peer with this uid may talk to the folder's files: this process's user, root
// or the folder's owner.
[[nodiscard]] bool trusted_peer(const Folder& folder, unsigned uid);

}  // namespace zentrix::os::instance_folder
