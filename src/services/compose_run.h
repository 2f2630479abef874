#pragma once

// Runs the compose tool on the configured compose file: `docker compose`, else the older
// `docker-compose`. The daemon's start of a service whose container is gone and the image
// updates both go through it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.h"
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

}  // namespace zentrix::services
