#pragma once

// Runs the compose tool on the configured compose file: `docker compose`, else the older
// `docker-compose`. The daemon's start of a service whose container is gone and the image
// updates both go through it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <optional>

#include "config/config.h"
#include "error/app_error.h"
#include "os/file.h"
#include "os/subprocess.h"

namespace zentrix::services {

// `docker compose -f {file} {arguments}`, else `docker-compose -f {file} {arguments}`: the
// standard output of the run that succeeded. The file is checked again before each run, as
// docker runs what it says with root's rights.
[[nodiscard]] Result<std::string> compose_output(const std::filesystem::path& compose_file,
                                                 const std::vector<std::string>& arguments);
[[nodiscard]] Status run_docker_compose(const std::filesystem::path& compose_file,
                                        const std::vector<std::string>& arguments);

// One run of a docker tool (compose, pull), bounded by `timeout`, its output kept up to 1 MiB.
[[nodiscard]] Result<os::CommandOutput> run_docker_tool(std::vector<std::string> argv, std::string description,
                                                        std::chrono::milliseconds timeout);

// An image update's compose runs stop the old container, rename it, make and start the new
// one and remove the old one. A start of one of them from elsewhere in that time (the
// watchdog's, the boot start's) races compose: it revives the container being replaced, and
// compose then fails ("You cannot remove a running container"). The update holds this lock
// of the compose file while its compose runs run; the watchdog and the boot start start no
// container while another holds it.
[[nodiscard]] Result<os::InterProcessLock> hold_compose_containers(const std::filesystem::path& compose_file);
// The lock when it is free now; none while another holds it.
[[nodiscard]] Result<std::optional<os::InterProcessLock>> try_hold_compose_containers(
    const std::filesystem::path& compose_file);
// The compose file of a docker-mode configuration whose containers that lock guards, when
// it exists.
[[nodiscard]] std::optional<std::filesystem::path> compose_file_in_use(const config::ZentrixConfig& config);

}  // namespace zentrix::services
