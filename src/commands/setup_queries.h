#pragma once

// What the setup pages ask besides the steps: the host's prerequisites, the deployment
// mode, the hospital's modules; undoing the configuration-files step.

#include <expected>
#include <string>
#include <vector>

#include "config/config.h"
#include "firestore/hospital.h"
#include "infra/prerequisites.h"

namespace zentrix::commands {

inline constexpr std::string_view kNothingToReset = "Nothing to reset — no generated files found.";

// Every row, installed or not, in the order Docker, Docker Compose, MySQL.
[[nodiscard]] std::expected<std::vector<infra::PrerequisiteStatus>, std::string> check_prerequisites();
// "Docker" or "Native"; a load failure is its Display text.
[[nodiscard]] std::expected<std::string, std::string> get_deployment_mode();
[[nodiscard]] std::expected<firestore::ServiceModules, std::string> get_service_modules();

// Deletes the compose file and the env files beside it ("Deleted: ..."), or answers
// kNothingToReset. Only regular *.env files go; the env folder goes only when that left
// it empty, and a folder that stays is said to stay. A relative compose path, or one in
// the root folder, is refused: its env folder would be wherever the process runs, or /env.
[[nodiscard]] std::expected<std::string, std::string> setup_reset();

}  // namespace zentrix::commands
