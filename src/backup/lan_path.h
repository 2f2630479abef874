#pragma once

// Whether a folder the operator typed can take the LAN copies: it exists, is a folder and
// accepts a file written into it.

#include <filesystem>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::backup {

inline constexpr std::string_view kLanProbeName = ".zelv-probe";
inline constexpr std::string_view kLanSameDiskEnv = "ZENTRIX_LAN_ALLOW_SAME_DISK";
inline constexpr std::string_view kLanProbeText = "zelv-zentrix write test";

// Fails with the operator's text: "Path does not exist", "Path is not a directory" or
// "Path is not writable: {reason}". The probe file is removed again; a symbolic link of
// the probe's name is never followed (its target stays as it was) and fails the check.
[[nodiscard]] TextResult<void> validate_lan_path(std::string_view path);

// Fails unless the LAN path is an existing folder: "LAN path {} does not exist: is the share
// mounted?" (Io) for a missing one. Nothing is created: a share that is not mounted would
// otherwise take the copies on this machine's own disk. A folder on the file system of the
// root, the base folder or the backups folder (the empty mount point of a share that is not
// mounted, a link to a local folder, the backups folder itself) fails too: a copy there is
// no copy off this machine. validate_lan_path applies the same rule for the settings screen.
// kLanSameDiskEnv=1 allows that (tests, whose folders all lie on one disk).
[[nodiscard]] Status check_lan_share(std::string_view lan_path);

// Creates `folder`, a folder below the LAN path, with its missing parents, but never the LAN
// path itself: a share that is not mounted would otherwise take the copies on this machine's
// own disk. A missing LAN path is an Io error "LAN path {} does not exist: is the share
// mounted?".
[[nodiscard]] Status create_below_lan_path(std::string_view lan_path, const std::filesystem::path& folder);

}  // namespace zentrix::backup
