#pragma once

// Who holds a file: the processes with a descriptor open on it or a mapping of it (a JVM
// maps its JAR), matched by device and inode so that another name of the file counts too.

#include <filesystem>
#include <vector>

#include "os/process.h"

namespace zentrix::os {

// The processes that have the file open or mapped, ascending. A missing file has none.
[[nodiscard]] std::vector<Pid> file_holder_pids(const std::filesystem::path& path);

}  // namespace zentrix::os
