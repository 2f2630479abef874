#pragma once

// The native mode's JAR pull step: fetches what the hospital's enabled modules need and
// this server does not have yet. Installed services are never replaced here (that is
// the update action); newer builds of them are only reported.

#include "commands/setup_steps.h"
#include "updates/jar_pull.h"

namespace zentrix::commands {

// `progress` receives the "jar-update-progress" events; without one (the HTTP route)
// nothing is sent.
[[nodiscard]] StepResult setup_pull_jars(const updates::ProgressEventSink& progress = {});

}  // namespace zentrix::commands
