#pragma once

// The outcome of acting on a message attachment (applying a configuration file,
// installing a certificate), as the page shows it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace zentrix::messaging {

struct FileActionResult {
  bool success = false;
  std::string message;
  friend bool operator==(const FileActionResult&, const FileActionResult&) = default;
};

[[nodiscard]] inline nlohmann::ordered_json file_action_result_to_json(const FileActionResult& result) {
  return {{"success", result.success}, {"message", result.message}};
}

// The extension a file action goes by: the text after the last dot of the file name,
// compared as it is written ("JSON" is not "json"); empty for a name without a dot, a
// name whose only dot leads it (".json"), or one that is not UTF-8.
[[nodiscard]] std::string file_extension(std::string_view file_path);

// A ".json" (checked to parse) or ".sql" file copied into the base directory; nothing is
// applied or run. A missing file or another extension is a result with success false;
// what is not a regular file, or is larger than kMaxCopiedFileSize, is an Io error.
[[nodiscard]] Result<FileActionResult> apply_config_file(std::string_view file_path);

// A ".pem", ".crt", ".cer" or ".key" file copied into "{base_dir}/certs". A key file
// stays readable by its owner only. Only a regular file of at most
// kMaxCertificateFileSize bytes is read.
inline constexpr std::size_t kMaxCertificateFileSize = std::size_t{1} << 20;
[[nodiscard]] Result<FileActionResult> install_certificate(std::string_view file_path);

}  // namespace zentrix::messaging
