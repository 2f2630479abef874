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

#include <filesystem>

namespace zentrix::os {

std::filesystem::path base_dir();
std::filesystem::path docker_dir();
std::filesystem::path data_dir();
std::filesystem::path runtime_dir();

bool is_root();

}  // namespace zentrix::os
