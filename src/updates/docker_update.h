#pragma once

// Docker deployment: moving one service's container to another image tag and back. The
// image is pulled, the reference of the service's `image:` lines in the compose file (as
// the file is then) is changed and the containers of every compose service those lines
// give their image are recreated; a container that does not settle within the wait, or
// any failure once the file was written, puts the previous references and containers
// back (and checks them the same way). The update is in the history from before the
// switch: a record that says it has not finished marks one that was interrupted, which
// the daemon settles when it starts. An update that settled stays on trial for a while:
// a container of it that dies or turns unhealthy then is taken back to the previous image.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "error/app_error.h"
#include "services/compose_run.h"
#include "services/service_info.h"
#include "updates/update_history.h"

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
// Validation "Unknown service '{service}'. Valid services: {those with image updates}".
[[nodiscard]] AppError unknown_docker_service_error(std::string_view service);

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
// The compose services whose image such lines give, in file order: the service (under the
// top-level `services:`) each line stands in, and each service whose `image:` is an alias
// (`*name`) of a line's anchor. An empty list when there is no such line; an error naming
// the line when one does not stand directly in a service.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> compose_services_of_image(
    std::string_view compose_text, std::string_view registry, std::string_view service);

// Whether the listing shows the container running: its first row decides; a running
// container that reports itself unhealthy is not (yet) a success.
[[nodiscard]] bool container_is_up(const std::vector<services::ServiceInfo>& rows, std::string_view container_name);

// How the containers started by an update are watched: each must run, as one and the
// same container (no exit, no restart), for `settle` and, when it has a health check,
// report healthy; they are looked at every `poll`, for at most `limit`. After an update
// has settled its containers are on trial for `trial`: one that dies, is restarted by the
// engine or reports itself unhealthy in that time takes the service back to the previous
// image (check_docker_trials).
struct UpdateWait {
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  std::chrono::milliseconds poll{std::chrono::seconds(2)};
  std::chrono::milliseconds settle{std::chrono::seconds(20)};
  std::chrono::seconds trial{std::chrono::minutes(10)};
};
// The settle and trial times, when their variables (services/update_trial.h, shared with
// native updates) set them above 0 (a trial of whole seconds); else the defaults above. A
// longer settle time lengthens the limit to the settle time and 40 s.
[[nodiscard]] UpdateWait update_wait();

// An update to the tag every image line of the service already has changes nothing and
// succeeds with "{service} is already at {tag}; nothing was changed" (no record).
[[nodiscard]] Result<DockerUpdateResult> update_docker_service_image(std::string_view service,
                                                                     std::string_view new_tag,
                                                                     const UpdateWait& wait = update_wait());
[[nodiscard]] Result<DockerUpdateResult> rollback_docker_service_image(std::string_view service,
                                                                       const UpdateWait& wait = update_wait());

// At the daemon's start, before the services are started: every update that the history
// says has not finished (the process that ran it ended half way) is finished, and so is
// every trial's rollback that was noted and cut off (as check_docker_trials does it). When the
// compose file names its new image, that image is started and watched as an update does;
// one that does not settle is replaced by the previous image, which is started and watched
// too. When the file still names the previous image, that one is started and watched. The
// record gets the outcome and the log says it. One result per update settled.
[[nodiscard]] std::vector<DockerUpdateResult> settle_unfinished_docker_updates(const UpdateWait& wait = update_wait());

// An update rolled back because its containers failed their trial.
struct DockerTrialFailure {
  std::string service;
  std::string title;    // for an alert
  std::string message;  // the history's record of it: both images and what was seen
  bool rolled_back = false;
  UpdateRecord record;  // its outcome in the history
};
// The watchdog's look at the services whose newest update is on trial (docker mode only):
// a container of it that is not running (not stopped on purpose), was restarted by the
// engine or reports itself unhealthy takes the service back to the previous image, as a
// failed update is. The record notes the rollback before anything changes and gets its
// outcome, to be announced, at the end; a rollback noted but cut off is finished. The
// trial is judged by the image the containers run: it ends early only once neither the
// compose file nor a container has the image on trial. A trial that has passed is ended
// (logged). A service whose compose file is busy (an update runs) is looked at the next
// time.
[[nodiscard]] std::vector<DockerTrialFailure> check_docker_trials(const config::ZentrixConfig& config,
                                                                  const UpdateWait& wait = update_wait());
// Trials' rollbacks whose alert is still to be raised, and the note that it was.
[[nodiscard]] std::vector<DockerTrialFailure> unannounced_docker_trials();
[[nodiscard]] Status mark_docker_trial_announced(const DockerTrialFailure& trial);

// `docker compose -f {file} {arguments}`, else `docker-compose -f {file} {arguments}`.
using services::run_docker_compose;

}  // namespace zentrix::updates
