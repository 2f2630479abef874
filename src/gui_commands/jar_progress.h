#pragma once

// The JAR commands' "jar-update-progress" events, sent to the page as the call's own.

#include "gui_commands/contract.h"
#include "updates/jar_pull.h"

namespace zentrix::gui_commands {

[[nodiscard]] updates::ProgressEventSink jar_progress_events(const Call& call);

// The last event of an update, download or apply: "done"/"staged" at 100 on success,
// else "error" at 100 carrying the same text the call answers with.
void emit_final_progress(const Call& call, std::string_view service, std::string_view phase, std::string_view message);

}  // namespace zentrix::gui_commands
