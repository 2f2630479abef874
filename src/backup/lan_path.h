#pragma once

// Whether a folder the operator typed can take the LAN copies: it exists, is a folder and
// accepts a file written into it.

#include <filesystem>
#include <string_view>

#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::backup {

inline constexpr std::string_view kLanProbeName = ".zelv-probe";
inline constexpr std::string_view kLanSameDiskEnv = "ZENTRIX_LAN_ALLOW_SAME_DISK";
inline constexpr std::string_view kLanProbeText = "zelv-zentrix write test";

// Fails with the operator's text: "Path does not exist", "Path is not a directory" or
// "Path is not writable: {reason}". The probe file is made in the folder opened as
// open_lan_folder opens it, and removed again; whatever is at the probe's name (a link planted
// there) is removed as a name first, never followed.
[[nodiscard]] TextResult<void> validate_lan_path(std::string_view path);

// Fails unless the LAN path is an existing folder: "LAN path {} does not exist: is the share
// mounted?" (Io) for a missing one. Nothing is created: a share that is not mounted would
// otherwise take the copies on this machine's own disk. A folder on the file system of the
// root, the base folder or the backups folder (the empty mount point of a share that is not
// mounted, a link to a local folder, the backups folder itself) fails too: a copy there is
// no copy off this machine. validate_lan_path applies the same rule for the settings screen.
// kLanSameDiskEnv=1 allows that (tests, whose folders all lie on one disk).
[[nodiscard]] Status check_lan_share(std::string_view lan_path);

// The folder `below` (a relative path, empty for the share itself) of the LAN path, for
// every read and write on the share: the LAN path is opened once as it resolves (a mount
// point, whoever owns it), checked as check_lan_share checks it, and below it no link is
// followed, so a link planted in the share (other machines and users write there) is
// refused rather than read or written through. With `create`, missing folders below the
// LAN path are made, never the LAN path itself: a share that is not mounted would otherwise
// take the copies on this machine's own disk.
[[nodiscard]] Result<os::OpenFolder> open_lan_folder(std::string_view lan_path, const std::filesystem::path& below,
                                                     bool create);

}  // namespace zentrix::backup
