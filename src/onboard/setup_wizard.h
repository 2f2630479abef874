#pragma once

// The `setup` sub-command: looks for a hospital deployment already running here and then
// installs a fresh one, connects to the running one, or adopts it.

#include <functional>
#include <optional>
#include <string>

#include "onboard/wizard.h"
#include "services/detection.h"

namespace zentrix::onboard {

// The three flows the wizard chooses from, and the start of the Docker Engine it offers
// when the engine cannot be asked whether a hospital runs here.
struct WizardFlows {
  std::function<WizardOutcome()> install_fresh;
  std::function<WizardOutcome()> connect_existing;
  std::function<WizardOutcome(const std::optional<std::string>& compose_path)> adopt_existing;
  std::function<WizardOutcome()> start_docker;
};

// What the wizard says when the Docker Engine cannot be asked: the reason, and the compose
// file a fresh install would replace when there is one.
[[nodiscard]] std::string docker_unreachable_text(std::string_view problem,
                                                  const std::optional<std::string>& compose_file, bool colour);

// The scan's finding: the count, the compose file and at most 14 containers.
[[nodiscard]] std::string found_containers_text(const services::DetectionResult& scan, bool colour);

// The process's exit code: 0 when the chosen flow succeeded or there was nothing to do,
// 1 after any failure (with the hint that a rerun continues where this one stopped).
[[nodiscard]] int run_setup(bool explicit_request, bool connect_only, const WizardFlows& flows);

}  // namespace zentrix::onboard
