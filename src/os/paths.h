#pragma once

// Where the installation lives on this platform. Each fixed folder has an environment
// override so that tests and side-by-side installs can move it.
//
//   base directory   $ZENTRIX_BASE_DIR, else /var/lib/zelv-zentrix as root, else
//                    $XDG_STATE_HOME/zelv-zentrix (~/.local/state/zelv-zentrix)
//   docker folder    $ZENTRIX_DOCKER_DIR, else /opt/zelv/docker
//   data folder      $ZENTRIX_DATA_DIR,   else /var/lib/zelv-data
//   lock folder      $ZENTRIX_RUNTIME_DIR, else /run/zelv-zentrix as root, else
//                    $XDG_RUNTIME_DIR/zelv-zentrix (or the base directory's "run")
//
// and where other software keeps its files on this platform:
//
//   Docker Engine    /var/run/docker.sock when $DOCKER_HOST names no socket
//   compose files    /opt/zelv/..., /home/zelv/..., then under the user's home folder
//   MySQL tools      /usr/local/mysql/bin, then /usr/local/mysql-*/bin (archives
//                    unpacked by hand, which do not put their tools on PATH)
//   MySQL error log  /var/log/mysql/error.log of a packaged MySQL (Debian's MariaDB
//                    writes to the journal instead)
//   hosts file       $ZENTRIX_HOSTS_FILE, else /etc/hosts

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zentrix::os {

std::filesystem::path base_dir();
// The base directory of an installation run as root without ZENTRIX_BASE_DIR.
std::filesystem::path root_base_dir();
std::filesystem::path docker_dir();
std::filesystem::path data_dir();
std::filesystem::path runtime_dir();

bool is_root();

// The user's home folder, when $HOME names one.
std::optional<std::filesystem::path> home_dir();
// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs ($XDG_CONFIG_HOME, else
// ~/.config), else ~/Downloads; none without a home folder.
std::optional<std::filesystem::path> user_downloads_dir();
// XDG_DOWNLOAD_DIR as user-dirs.dirs `text` sets it ("$HOME/..." or an absolute path),
// none when it does not.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// The window's web profile (local storage, cookies, cache): as root the base directory's
// "webview", else $XDG_DATA_HOME/zelv-zentrix/webview (~/.local/share/zelv-zentrix/webview).
std::filesystem::path webview_profile_dir();

std::filesystem::path default_docker_socket();

// Where installations of the hospital's server usually keep their compose file, in the
// order they are tried: the fixed places, then those under `home` when it is given.
std::vector<std::filesystem::path> compose_file_places(const std::optional<std::filesystem::path>& home);

// The operating system's own folders: its programs, libraries, settings, boot files, the
// administrator's home and the kernel's and runtime's virtual file systems. No setting of
// this program may name a path in one of them.
//   /etc /usr /bin /sbin /lib /lib32 /lib64 /libx32 /boot /root /proc /sys /dev /run
std::vector<std::filesystem::path> system_folders();

// The folders that hold many programs' or users' files: never a folder whose files are
// served, itself (a folder in one of them may be).
//   / /var /var/log /var/lib /var/spool /var/cache /var/backups /var/mail /var/tmp
//   /var/opt /var/local /var/www /tmp /home /srv /opt /mnt /media /snap
std::vector<std::filesystem::path> shared_folders();

// Shared folders where a hospital keeps data on a disk or in a site of its own: a folder at
// least `depth` levels below `folder` is not another program's (a mounted disk's folder,
// /mnt/<disk>/..., /media/<disk>/...; a site's data, /srv/<site>...).
struct DataPlace {
  std::filesystem::path folder;
  int depth;
};
//   /mnt 2, /media 2, /srv 1
std::vector<DataPlace> data_places();

// The file that maps host names to addresses for this machine's own lookups.
std::filesystem::path hosts_file();

// Folders that may hold MySQL's tools besides PATH, in the order they are tried.
std::vector<std::filesystem::path> mysql_tool_dirs();

// Folders of the MySQL client library's login plugins (the distribution's Connector/C
// package), in the order they are tried.
std::vector<std::filesystem::path> mysql_client_plugin_dirs();

// The error log a MySQL server from the distribution's packages writes when it logs to a file.
std::filesystem::path mysql_system_error_log();

}  // namespace zentrix::os
