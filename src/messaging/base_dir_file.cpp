/*
 * Takes the bare file name from a path and copies that file into the base directory, turning down
 * names the program keeps for itself.
 */
#include "messaging/base_dir_file.h"

#include <filesystem>

#include <fmt/format.h>

#include "config/own_records.h"
#include "config/store.h"
#include "os/file.h"

namespace zentrix::messaging {

std::string last_component(std::string_view path) {
  // Repeats because each cut can expose another: "/a/b/./" becomes "/a/b/.", then "/a/b", giving
  // "b".
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A lone "/" ends up here with an empty name.
  if (name.empty() || name == "." || name == "..") return {};
  return std::string(name);
}

Result<std::string> copy_file_to_base_dir(std::string_view file_path) {
  const std::string name = last_component(file_path);
  if (name.empty()) return fail(AppError::validation("Invalid file path"));
  if (config::is_own_record(name)) {
    return fail(AppError::validation(fmt::format("File name '{}' belongs to the program and cannot be replaced", name)));
  }
  // The whole file is in memory before the destination is touched, so a failed read leaves an
  // existing copy as it was.
  auto data = os::read_regular_file(std::filesystem::path(file_path), kMaxCopiedFileSize);
  if (!data) return fail(data.error());
  const auto destination = config::base_dir() / name;
  if (auto st = os::write_file_atomic(destination, *data); !st) return fail(st.error());
  return "File copied to " + destination.string();
}

}  // namespace zentrix::messaging
