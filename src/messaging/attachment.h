#pragma once

// Fetching a message's attachment from Cloud Storage into
// "{base_dir}/downloads/{message id}/{file name}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace zentrix::messaging {

// What the page is told about one download. A refusal by the storage service is a
// result (success false with the service's words), not an error.
struct DownloadResult {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> error;
  friend bool operator==(const DownloadResult&, const DownloadResult&) = default;
};

[[nodiscard]] nlohmann::ordered_json download_result_to_json(const DownloadResult& result);

struct GsUrl {
  std::string bucket;
  std::string object;
  friend bool operator==(const GsUrl&, const GsUrl&) = default;
};

// "gs://{bucket}/{object}". Validation errors "Invalid GCS URL (must start with gs://): {}",
// "(no object path)", "(empty bucket or path)" and "(bad bucket name)", each with the URL.
[[nodiscard]] Result<GsUrl> parse_gs_url(std::string_view url);

// The local name of the object: its last part, or "attachment_{index}" when that part is
// empty or could name a folder ("." or "..") or hold a separator.
[[nodiscard]] std::string attachment_file_name(std::string_view object, std::uint32_t index);

// Streams the object into a temporary file in the message's folder and renames it into
// place once it is whole: a broken transfer leaves no file, and a large attachment never
// sits in memory. The message id must be a plain id (letters, digits, '_', '-').
[[nodiscard]] Result<DownloadResult> download_attachment(std::string_view message_id, std::uint32_t attachment_index,
                                                         std::string_view file_url);

}  // namespace zentrix::messaging
