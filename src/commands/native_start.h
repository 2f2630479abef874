#pragma once

// The native mode's service start: brings the native services in line with the modules
// the hospital enables (starts what is enabled, removes what no longer is), auth first,
// and reports every action as it happens. Also the small senders of the page's progress
// events for native services and JAR updates.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "firestore/value.h"
#include "services/native_action.h"
#include "updates/jar_pull.h"

namespace zentrix::commands {

// The step's pauses; tests shorten them.
struct NativeStartWaits {
  std::chrono::milliseconds auth_ready{std::chrono::seconds(90)};  // how long auth may take to be ready
  std::chrono::milliseconds probe_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds settle{std::chrono::seconds(5)};  // before the step reports back
  // How long a daemon started for the step may take to answer.
  std::chrono::milliseconds daemon_answer{std::chrono::seconds(90)};
};

struct NativeStartOptions {
  services::NativeServiceEventSink events;  // the GUI's; none for the HTTP route and the daemon
  NativeStartWaits waits;
  // The daemon's boot start: a service stopped by hand stays stopped ("skipped"). The
  // set-up's step is an operator's start of every selected service, which ends such a stop.
  bool keep_manual_stops = false;
};

using NativeStartResult = std::expected<std::vector<services::NativeServiceAction>, std::string>;

// The step itself, as the daemon runs it (at its start and for its setup route). One run
// at a time in a process.
[[nodiscard]] NativeStartResult setup_start_native_services(const NativeStartOptions& options = {});

// The step as the window runs it. A JVM or nginx started here would end with the window, so
// the daemon runs the step and the services are its own; its actions are sent to the
// events when it answers. When the daemon does not answer, `start_daemon` (the daemon
// service's install and start) runs first; a daemon that cannot be started, or does not
// answer after its start, is a refusal that says so and starts nothing.
using DaemonStart = std::function<std::expected<void, std::string>()>;
[[nodiscard]] NativeStartResult setup_start_native_services_by_daemon(const NativeStartOptions& options,
                                                                      const DaemonStart& start_daemon);

struct SyncOutcome {
  services::NativeServiceAction action;
  bool attempted = false;
  bool started = false;
};

// Starts one service when selected and not running; removes it when not selected. A start,
// and a service found running, count only once the service answers its health within the
// time a start may take and then stays up for the start's settle time
// (services::judge_native_start); else the action is "failed" with what was seen.
[[nodiscard]] SyncOutcome sync_native_service(std::string_view name, const config::ZentrixConfig& config,
                                              bool selected, bool keep_stops = false);

// The enabled services; none means "everything counts as selected, remove nothing".
using ServiceSelection = std::optional<std::vector<std::string>>;
[[nodiscard]] bool is_selected_service(const ServiceSelection& selection, std::string_view name);

// The JAR services that the files of the jars folder stand for, once each, in the
// catalogue's order. A pull names its file "{service}_{time}-{sha}.jar", so the service
// is the text before the first "_" (or the whole stem). Files that name no JAR service
// (the web tier's "zelv-ostrel.jar" among them) are skipped, and all but that one logged.
[[nodiscard]] std::vector<std::string> installed_jar_services(const std::vector<std::string>& file_names);

void emit_native_service_progress(const services::NativeServiceEventSink& events,
                                  const services::NativeServiceAction& action);
void emit_update_progress(const updates::ProgressEventSink& progress, std::string_view service, std::string_view phase,
                          std::string_view message, double percent);
// The phase callback of one native service's update: "stopping" and "starting" are sent,
// any other phase is not.
void report_apply_phase(const updates::ProgressEventSink& progress, std::string_view service, std::string_view phase);

// The text value of a field of a cloud document; empty when missing or not text.
[[nodiscard]] std::string doc_string_field(const firestore::FirestoreDocument& document, std::string_view field);

}  // namespace zentrix::commands
