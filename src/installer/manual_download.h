#pragma once

// Fetches the prerequisites' installers into the user's Downloads folder for an operator
// who installs them by hand. Each file is downloaded into a private folder beside its
// destination and moved into Downloads only once it has been checked, so no unchecked
// file ever lands there. Progress goes to a sink as "manual-infra-download-progress"
// payloads (JSON objects with their keys in ascending order).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zentrix::installer {

inline constexpr std::string_view kManualDownloadEvent = "manual-infra-download-progress";

struct ManualDownloadResult {
  std::string software;
  std::string file;
  std::string path;
  double size_mb = 0;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const ManualDownloadResult&, const ManualDownloadResult&) = default;
};
[[nodiscard]] nlohmann::ordered_json manual_download_result_to_json(const ManualDownloadResult& result);

// nlohmann::json keeps its keys sorted, which is the order the page receives them in.
using ManualDownloadSink = std::function<void(const nlohmann::json& payload)>;

// The names to fetch: each lower-cased and normalised, [] meaning ["mysql"], adjacent
// repeats dropped.
[[nodiscard]] std::vector<std::string> normalise_prerequisite_names(const std::vector<std::string>& software);

// The command download_prerequisites_to_downloads. Fails as a whole only before the first
// item (Downloads folder, credentials, storage client, manifest).
[[nodiscard]] std::expected<std::vector<ManualDownloadResult>, std::string> download_prerequisites_to_downloads(
    const std::vector<std::string>& software, const ManualDownloadSink& sink);

}  // namespace zentrix::installer
