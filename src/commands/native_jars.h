#pragma once

// The native mode's JAR pull step: fetches what the hospital's enabled modules need and
// this server does not have yet. Installed services are never replaced here (that is
// the update action); newer builds of them are only reported.

#include "commands/setup_steps.h"
#include "updates/jar_pull.h"

namespace zentrix::commands {

// The step's success: empty, or one line per part that failed while the step went on
// ("Some new JARs failed: …", "Failed to ensure JRE …: …").
using PullStepResult = std::expected<std::string, std::string>;

// `progress` receives the "jar-update-progress" events; without one (the HTTP route)
// nothing is sent.
[[nodiscard]] PullStepResult setup_pull_jars(const updates::ProgressEventSink& progress = {});

}  // namespace zentrix::commands
