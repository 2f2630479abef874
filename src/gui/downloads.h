#pragma once

// Where a file the page downloads goes: the user's Downloads folder, under the name the
// page suggests reduced to a file name, never over an existing file.

#include <filesystem>
#include <string>
#include <string_view>

namespace zentrix::gui {

// The file name part of a suggested name: no folder, no control characters, never "." or
// ".." ("download" then).
[[nodiscard]] std::string download_file_name(std::string_view suggested);

// `folder`/name, or "name (1).ext", "name (2).ext", … when that exists.
[[nodiscard]] std::filesystem::path unused_download_path(const std::filesystem::path& folder,
                                                         std::string_view suggested);

}  // namespace zentrix::gui
