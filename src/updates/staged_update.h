#pragma once

// A native module service's update in two steps of the user's: the download stages the
// newest build as the pending JAR while the service keeps running, the apply swaps it in
// (stop when it runs, free the old JAR, start: the start promotes the pending build).
// Between them the staged build can be looked at or discarded. Also what the services
// screen reads about a service's JARs: its manifest and the processes holding the active
// JAR. Every change runs under the service's lock (updates/jar_lock.h).

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "file_lock/file_lock.h"
#include "services/jar_manifest.h"
#include "updates/jar_pull.h"

namespace zentrix::updates {

// The staged download's "downloading" events: bytes so far of the listed size, percent
// of it (0 when the size is unknown).
void report_staged_download_progress(const ProgressEventSink& progress, std::string_view service,
                                     std::uint64_t downloaded, std::uint64_t total);

// Module services only (Validation "Staged updates are only supported for JAR services
// (not '{}'). Valid: {}"); works in either deployment mode.
[[nodiscard]] Result<services::StagedUpdate> download_service_update(std::string_view service,
                                                                    const ProgressEventSink& progress = {});

// Called with "stopping" before the stop (only when the service runs or its port is
// taken) and "starting" before the start.
using ApplyPhaseFn = std::function<void(std::string_view phase)>;
// Native mode only. The staged file is checked before anything is stopped; the result is
// the active build after the start, "Applied". A service stopped by hand (and not running)
// is not started: the result is `staged`, the build still waits for its next start.
[[nodiscard]] Result<JarPullResult> apply_service_update(std::string_view service, const ApplyPhaseFn& phase = {});

// Deletes the staged JAR and its meta file (either may already be gone) and clears the
// pending entry; nothing pending is success without a write.
[[nodiscard]] Status discard_service_update(std::string_view service);

// The staged build, none for a name that is no native service or when nothing is pending.
[[nodiscard]] std::optional<services::StagedUpdate> staged_update_of(std::string_view service);

// The service's manifest (the empty one when it has none or it does not read).
[[nodiscard]] Result<services::JarManifest> service_jar_manifest(std::string_view service);

// The processes other than this one holding the active JAR, in pid order; empty when the
// service has no active JAR, or it is not on disk.
[[nodiscard]] Result<std::vector<file_lock::LockingProcess>> locking_processes(std::string_view service);

}  // namespace zentrix::updates
