/*
 * Formats an errno value with its number, as in "No such file or directory (os error 2)".
 */
#include "os/error_text.h"

#include <cstring>

#include <fmt/format.h>

namespace zentrix::os {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace zentrix::os
