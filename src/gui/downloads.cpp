/*
 * Turns the page's suggested name into a free path: cleaned first, then numbered until the folder
 * has no such entry.
 */
#include "gui/downloads.h"

namespace zentrix::gui {

std::string download_file_name(std::string_view suggested) {
  std::string name(suggested);
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  // A suggestion ending in a slash, such as "files/", leaves an empty name.
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

std::filesystem::path unused_download_path(const std::filesystem::path& folder, std::string_view suggested) {
  const std::filesystem::path name = download_file_name(suggested);
  std::filesystem::path candidate = folder / name;
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as taken. For "a.tar.gz"
  // the second try is "a.tar (1).gz".
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
  }
  return candidate;
}

}  // namespace zentrix::gui
