#pragma once

// Looks for a deployment that already runs on this machine before a server is set up:
// hospital service containers, a compose file in one of the usual places, and the
// hospital's MySQL databases with their sizes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.h"

namespace zentrix::config {
struct ZentrixConfig;
}

namespace zentrix::services {

struct ContainerInfo {
  std::string name;
  std::string image;
  std::string status;  // the engine's state text, "unknown" when it gives none
};

struct DatabaseInfo {
  std::string name;
  std::uint64_t size_mb = 0;
};

struct DetectionResult {
  bool found = false;
  std::vector<ContainerInfo> containers;
  std::optional<std::string> compose_path;
  std::vector<DatabaseInfo> databases;
  // Why the Docker Engine could not be asked; then nothing else was looked for.
  std::optional<std::string> engine_problem;
};

// Only a failed container listing is an error; a stopped engine (noted in
// `engine_problem`), a missing compose file, an unreadable configuration or an
// unreachable MySQL server narrow the answer.
[[nodiscard]] Result<DetectionResult> detect_existing_deployment();

// The compose files tried, in order: the configured one first unless it is one of the
// usual places (then it keeps that place), then the usual places, then those under `home`.
[[nodiscard]] std::vector<std::filesystem::path> compose_candidates(const std::string& configured,
                                                                    const std::optional<std::filesystem::path>& home);

[[nodiscard]] nlohmann::ordered_json detection_result_to_json(const DetectionResult& result);

}  // namespace zentrix::services
