#pragma once

// Placing a downloaded file (a configuration file sent through the inbox) into the base
// directory.

#include <cstddef>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::messaging {

// The file name a path ends in: trailing separators and "." are passed over; a path that
// ends in ".." or has no component has none (empty).
[[nodiscard]] std::string last_component(std::string_view path);

// The largest file copied into the base directory: a configuration file or SQL script
// sent through the inbox, read whole.
inline constexpr std::size_t kMaxCopiedFileSize = std::size_t{32} << 20;

// Copies the file to the base directory under its own name, replacing a file of that
// name, and returns "File copied to {destination}". The program's own files (its
// configuration, credentials, emergency stop script, history and state files) cannot
// be replaced this way. Only a regular file of at most kMaxCopiedFileSize bytes is read:
// a FIFO there must not hold a worker forever, nor a link to a device fill the memory.
[[nodiscard]] Result<std::string> copy_file_to_base_dir(std::string_view file_path);

}  // namespace zentrix::messaging
