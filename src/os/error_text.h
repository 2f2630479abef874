#pragma once

// How an operating-system error number reads in this program's messages.

#include <string>

namespace zentrix::os {

// "No such file or directory (os error 2)": the system's text and the number, the same
// shape AppError gives I/O errors.
[[nodiscard]] std::string errno_text(int err);

}  // namespace zentrix::os
