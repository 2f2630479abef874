#pragma once

// The setup steps that turn a bare server into a hospital site, one operation each.
// Every step loads the configuration afresh, keeps nothing between calls and answers
// nothing or the text the user is shown; the GUI commands, the daemon's setup routes
// and the terminal wizard all call the same bodies.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "infra/prerequisites.h"

namespace zentrix::commands {

using StepResult = std::expected<void, std::string>;

// Created in this order.
inline constexpr std::string_view kServiceDatabases[] = {
    "zelv_im",     "zelv_orv", "zelv_med", "zelv_dicom",       "zelv_path",
    "zelv_bridge", "zelv_auth", "zelv_gh", "zelv_integration", "zelv_shared"};

// The names of the rows that are not installed; Docker and Docker Compose do not count
// in native mode.
[[nodiscard]] std::vector<std::string> missing_prerequisites(const std::vector<infra::PrerequisiteStatus>& rows,
                                                             config::DeploymentMode mode);

// What the prerequisite step says of a row that is installed and does not answer: a MySQL
// server in both modes, Docker's engine in docker mode; none otherwise.
[[nodiscard]] std::optional<std::string> stopped_prerequisite_text(const std::vector<infra::PrerequisiteStatus>& rows,
                                                                   config::DeploymentMode mode);

// The statements that create the ten databases, one per line.
[[nodiscard]] std::string database_creation_script();
// The shared message queue of zelv_shared and its two copies.
[[nodiscard]] std::string queue_tables_script();

[[nodiscard]] StepResult setup_check_prerequisites();
[[nodiscard]] StepResult setup_create_databases();

}  // namespace zentrix::commands
