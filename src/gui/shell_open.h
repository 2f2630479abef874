#pragma once

// What the page may open in the desktop's default handler: web addresses, mail addresses
// and telephone links only, never a local file, a path or a program.

#include <string_view>

namespace zentrix::gui {

// Whether `target` may be opened: it must match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
// (and so can never be a file: URL, a path or a command line).
[[nodiscard]] bool shell_open_allowed(std::string_view target);

}  // namespace zentrix::gui
