#pragma once

// Docker deployment: moving one service's container to another image tag and back. The
// image is pulled, the service's `image:` lines in the compose file are rewritten and the
// container recreated; a container that does not settle within the wait, or any failure
// once the file was written, puts the old compose file and container back (and checks
// them the same way). The update is in the history from before the switch: a record that
// says it has not finished marks one that was interrupted.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.h"
#include "services/service_info.h"

namespace zentrix::updates {

// The registry path images are pulled from ("host[:port]/path"): the build default, or
// $ZENTRIX_IMAGE_REGISTRY when it is a well-formed registry path.
inline constexpr std::string_view kImageRegistryEnv = "ZENTRIX_IMAGE_REGISTRY";
inline constexpr std::string_view kDefaultImageRegistry = "registry.zelv.health/zelv";
[[nodiscard]] Result<std::string> image_registry();
[[nodiscard]] bool is_registry_path(std::string_view text);

// A tag as the image reference grammar allows it: [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}.
[[nodiscard]] bool is_image_tag(std::string_view tag);

// The compose file's service key for an updatable service name; none for any other name.
[[nodiscard]] std::optional<std::string_view> compose_service_key(std::string_view service);

struct DockerUpdateResult {
  std::string service;
  std::string previous_image;
  std::string new_image;
  bool success = false;
  bool rolled_back = false;
  std::string message;
  std::uint64_t duration_seconds = 0;
  friend bool operator==(const DockerUpdateResult&, const DockerUpdateResult&) = default;
};
[[nodiscard]] nlohmann::ordered_json docker_update_result_to_json(const DockerUpdateResult& result);

// The service's image lines of a compose text, read as YAML reads a one-line mapping
// entry: the key `image` (maybe quoted), an optional anchor or tag, then the reference
// "{registry}/{service}" with or without ":tag", plain or in quotes, and an optional
// comment. A reference whose tag is not a valid tag (a digest, a comment glued to it) is
// not the service's line.

// The tag of the first such line; "latest" when it has none or there is no such line.
[[nodiscard]] std::string compose_image_tag(std::string_view compose_text, std::string_view registry,
                                            std::string_view service);
// The text with the reference of every such line changed to `new_tag`; every other byte
// (indentation, quotes, anchor, comment, line ends) stays. None when no line is the
// service's.
[[nodiscard]] std::optional<std::string> rewrite_compose_image(std::string_view compose_text,
                                                               std::string_view registry, std::string_view service,
                                                               std::string_view new_tag);

// Whether the listing shows the container running: its first row decides; a running
// container that reports itself unhealthy is not (yet) a success.
[[nodiscard]] bool container_is_up(const std::vector<services::ServiceInfo>& rows, std::string_view container_name);

// How the container started by an update is watched: it must run, as one and the same
// container (no exit, no restart), for `settle` and, when it has a health check, report
// healthy; it is looked at every `poll`, for at most `limit`.
struct UpdateWait {
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  std::chrono::milliseconds poll{std::chrono::seconds(2)};
  std::chrono::milliseconds settle{std::chrono::seconds(20)};
};

[[nodiscard]] Result<DockerUpdateResult> update_docker_service_image(std::string_view service,
                                                                     std::string_view new_tag,
                                                                     const UpdateWait& wait = {});
[[nodiscard]] Result<DockerUpdateResult> rollback_docker_service_image(std::string_view service,
                                                                       const UpdateWait& wait = {});

// `docker compose -f {file} {arguments}`, else `docker-compose -f {file} {arguments}`.
[[nodiscard]] Status run_docker_compose(const std::filesystem::path& compose_file,
                                        const std::vector<std::string>& arguments);

}  // namespace zentrix::updates
