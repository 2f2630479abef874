#include "commands/native_start.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "commands/daemon_handoff.h"
#include "commands/logger.h"
#include "catalog/services.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "net/http_client.h"
#include "services/actuator.h"
#include "services/control.h"
#include "services/local_listener.h"
#include "services/native_process.h"
#include "services/native_removal.h"
#include "services/native_table.h"

namespace zentrix::commands {

namespace fs = std::filesystem;
using services::NativeServiceAction;

namespace {

using catalog::kAuth;
constexpr std::chrono::seconds kProbeTimeout{3};

// The enabled services from the hospital's record, or none when they cannot be had. A
// record that enables nothing is read as none too: taken as a selection it would stop
// and delete every installed service, auth included, at every boot.
ServiceSelection read_selection(const config::ZentrixConfig& config) {
  if (config.hospital_code.empty()) return std::nullopt;
  auto client = firestore::connect_firestore(config);
  if (!client) {
    logger()->warn("Setup (native): cloud unreachable, not removing anything: {}", client.error().to_string());
    return std::nullopt;
  }
  auto modules = firestore::fetch_service_modules(*client, config.hospital_code);
  if (!modules) {
    logger()->warn("Setup (native): module fetch failed, not removing anything: {}", modules.error().to_string());
    return std::nullopt;
  }
  auto names = firestore::enabled_service_names(*modules);
  if (names.empty()) {
    logger()->warn("Setup (native): the hospital record enables no module, not removing anything");
    return std::nullopt;
  }
  return names;
}

bool auth_ready(const NativeStartWaits& waits) {
  const auto port = services::management_port(kAuth);
  if (!port) return false;
  const std::string url = fmt::format("http://127.0.0.1:{}{}", *port, "/actuator/health/readiness");
  const services::HttpClient client = [](const net::HttpRequest& request) {
    net::HttpRequest bounded = request;
    bounded.connect_timeout = kProbeTimeout;
    bounded.total_timeout = kProbeTimeout;
    return net::http_request(bounded);
  };
  const auto deadline = std::chrono::steady_clock::now() + waits.auth_ready;
  for (;;) {
    // Only the service's own answer counts: not another user's program on its port.
    const bool ours = !services::foreign_service_listener("127.0.0.1", *port, kAuth);
    const auto probe = ours ? services::probe_actuator_health(client, url) : services::ActuatorProbe{};
    if (probe.answered && probe.verdict == services::ActuatorVerdict::Up) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(waits.probe_interval);
  }
}

class ActionLog {
 public:
  explicit ActionLog(const services::NativeServiceEventSink& events) : events_(events) {}

  void record(const SyncOutcome& outcome) {
    add(outcome.action);
    attempted_ += outcome.attempted ? 1 : 0;
    started_ += outcome.started ? 1 : 0;
  }
  // Sent and kept, but neither an attempted nor a successful start.
  void add(NativeServiceAction action) {
    emit_native_service_progress(events_, action);
    actions_.push_back(std::move(action));
  }

  std::size_t attempted() const { return attempted_; }
  std::size_t started() const { return started_; }
  const std::vector<NativeServiceAction>& actions() const { return actions_; }

 private:
  const services::NativeServiceEventSink& events_;
  std::vector<NativeServiceAction> actions_;
  std::size_t attempted_ = 0;
  std::size_t started_ = 0;
};

// The JAR services the jars folder holds, or what to run first.
std::expected<std::vector<std::string>, std::string> jar_services_to_start(const config::ZentrixConfig& cfg) {
  const fs::path jars = config::resolve_jars_dir(cfg);
  std::error_code ec;
  if (!fs::is_directory(jars, ec)) {
    return std::unexpected(
        fmt::format("JARs directory does not exist: {}. Run 'Pull JARs' step first.", jars.string()));
  }
  std::vector<std::string> files;
  fs::directory_iterator it(jars, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(fmt::format("Cannot read jars dir {}: {}", jars.string(), ec.message()));
  auto installed = installed_jar_services(files);
  if (installed.empty()) {
    return std::unexpected(fmt::format("No JAR files found in {}. Run 'Pull JARs' step first.", jars.string()));
  }
  return installed;
}

}  // namespace

bool is_selected_service(const ServiceSelection& selection, std::string_view name) {
  return !selection || std::find(selection->begin(), selection->end(), name) != selection->end();
}

std::vector<std::string> installed_jar_services(const std::vector<std::string>& file_names) {
  std::vector<bool> present(catalog::kServices.size(), false);
  for (const auto& file : file_names) {
    if (!file.ends_with(".jar") || file == fmt::format("{}.jar", catalog::kWebApp)) continue;
    const std::string_view stem = std::string_view(file).substr(0, file.size() - 4);
    const std::string_view service = stem.substr(0, stem.find('_'));
    const auto index = catalog::index_of(service);
    if (!index || catalog::kServices[*index].runtime != catalog::Runtime::Jar) {
      logger()->warn("Setup (native): {} names no JAR service — skipped", file);
      continue;
    }
    present[*index] = true;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (present[i]) out.emplace_back(catalog::kServices[i].name);
  }
  return out;
}

namespace {

// One service's action before its verdict: a start, or a service found running, is judged
// after (judge_sync), so that the step can start the services side by side.
struct BegunSync {
  SyncOutcome outcome;
  std::optional<services::NativeStart> start;  // a start to judge
  bool running = false;                         // found running: judged as well
};

SyncOutcome failed_start(std::string_view name, const AppError& error) {
  const std::string text = user_message(error);
  logger()->warn("Setup (native): failed to start {}: {}", name, text);
  return {{std::string(name), "failed", false, text}, true, false};
}

// `keep_stops`: the daemon's boot start, which leaves a service stopped by hand stopped.
// The set-up's own step is an operator's start: it ends the manual stop, and says so.
BegunSync begin_sync(std::string_view name, const config::ZentrixConfig& config, bool selected, bool keep_stops) {
  const std::string service(name);
  // The look and the start in the turn that operators' starts and stops take: a stop made
  // just before is seen by its mark, one asked for just after comes after this start.
  auto turn = services::service_action_turn(name);
  if (!turn) return {failed_start(name, AppError::internal_sentence(std::move(turn.error()))), std::nullopt, false};
  const bool marked = services::is_manually_stopped(name);
  if (!selected) {
    services::clear_manual_stop(name);
    services::remove_native_service(config, name);
    logger()->info("Setup (native): removed de-selected service {}", name);
    return {{{service, "removed", true, "Stopped and removed (no longer enabled)"}, false, false}, std::nullopt, false};
  }
  const bool running = services::running_service_pid(config, name).has_value();
  if (marked && keep_stops && !running) {
    logger()->info("Setup (native): {} was stopped by hand — left stopped until an operator starts it", name);
    return {{{service, "skipped", true, "Stopped by hand — left stopped until it is started"}, false, false},
            std::nullopt,
            false};
  }
  std::string_view was_stopped;
  if (marked && !keep_stops) {
    if (auto cleared = services::clear_manual_stop(name); cleared) {
      logger()->info("Setup (native): {} had been stopped by hand; this step starts it and ends that", name);
      was_stopped = " (it had been stopped by hand)";
    }
  }
  if (running) {
    return {{{service, "already-running", true, fmt::format("Already running{}", was_stopped)}, false, false},
            std::nullopt,
            true};
  }
  auto started = services::launch_native_service(config, name);
  if (!started) return {failed_start(name, started.error()), std::nullopt, false};
  return {{{service, "started", true, fmt::format("Started{}", was_stopped)}, true, true}, std::move(*started), false};
}

// A start is one only once the service runs, answers its health within the time a start
// may take and stays up after; a service found running is held to the same, from its
// process's start.
SyncOutcome judge_sync(BegunSync begun, const config::ZentrixConfig& config) {
  const std::string& name = begun.outcome.action.service;
  Status verdict;
  if (begun.start) {
    verdict = services::judge_native_start(config, *begun.start);
  } else if (begun.running) {
    verdict = services::judge_running_service(config, name);
  }
  if (!verdict) return failed_start(name, verdict.error());
  if (begun.start) logger()->info("Setup (native): started {}", name);
  return begun.outcome;
}

}  // namespace

SyncOutcome sync_native_service(std::string_view name, const config::ZentrixConfig& config, bool selected,
                                bool keep_stops) {
  return judge_sync(begin_sync(name, config, selected, keep_stops), config);
}

NativeStartResult setup_start_native_services(const NativeStartOptions& options) {
  // The daemon's start and its setup route may run the step at once: the second finds
  // what the first started running instead of starting it a second time.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  auto found = jar_services_to_start(*cfg);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& installed = *found;
  const ServiceSelection selection = read_selection(*cfg);

  ActionLog log(options.events);
  bool auth_running = false;
  if (std::find(installed.begin(), installed.end(), kAuth) != installed.end()) {
    const bool selected = is_selected_service(selection, kAuth);
    const auto outcome = sync_native_service(kAuth, *cfg, selected, options.keep_manual_stops);
    log.record(outcome);
    auth_running = selected && (outcome.action.action == "started" || outcome.action.action == "already-running");
  }
  if (is_selected_service(selection, catalog::kWebApp)) {
    log.record(sync_native_service(catalog::kWebApp, *cfg, true, options.keep_manual_stops));
  }

  if (auth_running) {
    if (auth_ready(options.waits)) {
      log.add({std::string(kAuth), "ready", true, "Auth is ready — starting remaining services"});
    } else {
      log.add({std::string(kAuth), "wait-timeout", false, "Auth not ready after 90s — starting remaining services anyway"});
    }
  }

  // Started side by side and judged side by side, each from its own start, so that the
  // step takes about as long as its slowest start; told in the order they were started.
  std::vector<std::future<SyncOutcome>> judged;
  for (const auto& name : installed) {
    if (name == kAuth) continue;
    judged.push_back(std::async(std::launch::async, judge_sync,
                                begin_sync(name, *cfg, is_selected_service(selection, name), options.keep_manual_stops),
                                std::cref(*cfg)));
  }
  for (auto& one : judged) log.record(one.get());

  if (selection) {
    for (const auto& name : *selection) {
      if (name == catalog::kWebApp || std::find(installed.begin(), installed.end(), name) != installed.end()) continue;
      log.add({name, "not-installed", false, "Enabled but no JAR — run the Pull JARs step"});
    }
  }

  if (log.attempted() > 0 && log.started() == 0) {
    std::vector<std::string> failures;
    for (const auto& a : log.actions()) {
      if (a.action == "failed") failures.push_back(fmt::format("{}: {}", a.service, a.message));
    }
    return std::unexpected(fmt::format("Failed to start any services:\n{}", fmt::join(failures, "\n")));
  }

  std::this_thread::sleep_for(options.waits.settle);
  logger()->info("Setup (native): sync complete — {} action(s), {} started", log.actions().size(), log.started());
  return log.actions();
}

namespace {

std::string would_end_with_window(std::string_view why) {
  return fmt::format(
      "The native services were not started: started by this window they would end with it, and the daemon that "
      "keeps them running {}. Start it (`zelv-zentrix service start`, or `zelv-zentrix daemon` in a terminal of its "
      "own) and run this step again.",
      why);
}

// The daemon of this installation once it answers and proves it is, waiting up to `wait`.
// A listener that fails the proof is the answer, unless this installation's daemon
// takes over the port before the time is up.
RunningDaemon daemon_answering_within(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    RunningDaemon daemon = std::nullopt;
    // Read again each time: the daemon's install may store its port and key.
    if (const auto cfg = config::load_config()) {
      daemon = running_daemon(*cfg);
      if (daemon && *daemon) return daemon;
    }
    if (std::chrono::steady_clock::now() >= deadline) return daemon;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

NativeStartResult setup_start_native_services_by_daemon(const NativeStartOptions& options,
                                                        const DaemonStart& start_daemon) {
  // What to run first is said before any daemon is started for it.
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  if (auto found = jar_services_to_start(*cfg); !found) return std::unexpected(std::move(found.error()));
  auto daemon = running_daemon(*cfg);
  if (!daemon) return std::unexpected("The native services were not started: " + daemon.error());
  if (!*daemon) {
    logger()->info("Setup (native): the daemon does not answer — starting it, as the services are its to keep");
    if (auto started = start_daemon(); !started) {
      return std::unexpected(would_end_with_window(fmt::format("could not be started: {}", started.error())));
    }
    daemon = daemon_answering_within(options.waits.daemon_answer);
    if (!daemon) return std::unexpected("The native services were not started: " + daemon.error());
    if (!*daemon) {
      return std::unexpected(would_end_with_window(fmt::format(
          "was started but did not answer within {} s (its log says why)",
          std::chrono::duration_cast<std::chrono::seconds>(options.waits.daemon_answer).count())));
    }
  }
  using namespace std::chrono_literals;
  auto answer = post_to_daemon(**daemon, "/api/setup/native-services/start", "", 15min);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto reply = nlohmann::json::parse(*answer, nullptr, false);
  if (!reply.is_array()) return std::unexpected("The daemon's answer is not the step's actions: " + *answer);
  std::vector<NativeServiceAction> actions;
  for (const auto& item : reply) {
    if (!item.is_object()) return std::unexpected("The daemon's answer is not the step's actions: " + *answer);
    actions.push_back({item.value("service", ""), item.value("action", ""), item.value("success", false),
                       item.value("message", "")});
    emit_native_service_progress(options.events, actions.back());
  }
  return actions;
}

void emit_native_service_progress(const services::NativeServiceEventSink& events, const NativeServiceAction& action) {
  if (events) events(action);
}

void emit_update_progress(const updates::ProgressEventSink& progress, std::string_view service, std::string_view phase,
                          std::string_view message, double percent) {
  if (!progress) return;
  progress(updates::JarUpdateProgress{std::string(service), std::string(phase), std::string(message), 0, 0, percent,
                                      1, 1});
}

void report_apply_phase(const updates::ProgressEventSink& progress, std::string_view service, std::string_view phase) {
  if (phase == "stopping") {
    emit_update_progress(progress, service, "stopping", "Stopping service…", 25.0);
  } else if (phase == "starting") {
    emit_update_progress(progress, service, "starting", "Starting service…", 80.0);
  }
}

std::string doc_string_field(const firestore::FirestoreDocument& document, std::string_view field) {
  return firestore::opt_string_value(firestore::field(document.fields, field)).value_or("");
}

}  // namespace zentrix::commands
