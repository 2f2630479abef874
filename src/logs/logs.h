#pragma once

// The log viewer's reads: where logs are, which files may be shown, and one log (a file
// or a container's output) read whole, by its tail or by pages. Only log files under
// the installation's own folders are served; configuration, keys and credentials never.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.h"
#include "os/file.h"
#include "logs/log_lines.h"

namespace zentrix::logs {

struct LogSource {
  std::string name;
  std::string path;         // a folder, or "container:<name>"
  std::string source_type;  // "zentrix", "docker" or "container"
  std::string kind;         // "directory" or "container"
  friend bool operator==(const LogSource&, const LogSource&) = default;
};

struct LogFileInfo {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string modified_at;  // UTC "%Y-%m-%d %H:%M:%S"; empty before 1970
};

struct LogFileContent {
  std::string path;
  std::string content;
  std::uint64_t total_lines = 0;
  std::uint64_t offset = 0;
  std::uint64_t lines_returned = 0;
};

inline constexpr std::uint64_t kDefaultPageLines = 500;
inline constexpr std::uint32_t kDefaultContainerLines = 1000;

[[nodiscard]] nlohmann::ordered_json log_source_to_json(const LogSource& source);
[[nodiscard]] nlohmann::ordered_json log_file_info_to_json(const LogFileInfo& info);
[[nodiscard]] nlohmann::ordered_json log_file_content_to_json(const LogFileContent& content);

// The installation's folder, and the compose folder when the configuration names one.
[[nodiscard]] std::vector<LogSource> directory_log_sources();
// The folder sources, then one per service that has a container.
[[nodiscard]] std::vector<LogSource> list_log_sources();

// Folders whose log files may be served: the base directory, the native services' logs
// folder and the compose folder, canonical (folders that do not exist are left out).
[[nodiscard]] std::vector<std::filesystem::path> allowed_log_roots();

// The canonical path when it is a folder, or a log file, under an allowed root.
[[nodiscard]] Result<std::filesystem::path> validate_log_path(std::string_view path);

// The file at `checked` (validate_log_path's answer, every link resolved), opened with no
// link followed on the way: a folder or the file itself turned into a link since the
// check is an error, and so is anything but a regular file.
[[nodiscard]] Result<os::StreamFile> open_checked_log(const std::filesystem::path& checked);

// The log files under a folder (three levels deep), newest first.
[[nodiscard]] Result<std::vector<LogFileInfo>> scan_log_files(std::string_view path);

// Every folder source's files, newest first; equal times keep the sources' order, a file
// two sources hold is listed by each, and a folder that cannot be read is left out.
[[nodiscard]] std::vector<LogFileInfo> list_source_log_files();

[[nodiscard]] Result<LogFileContent> read_log(std::string_view path, std::optional<std::uint64_t> tail,
                                              std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

// The recent output of one service: its log file (native mode) or its container's logs
// with time stamps (docker mode). `since` and `until` are Unix seconds.
[[nodiscard]] Result<std::string> read_service_logs(std::string_view name, std::uint32_t tail,
                                                    std::optional<std::int64_t> since,
                                                    std::optional<std::int64_t> until);

// Whether a file name may be listed or served at all (extension and refused names).
[[nodiscard]] bool is_servable_log_name(std::string_view file_name);

}  // namespace zentrix::logs
