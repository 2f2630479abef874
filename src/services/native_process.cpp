#include "services/native_process.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/text.h"
#include "catalog/services.h"
#include "config/change_outcome.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "file_lock/file_lock.h"
#include "os/file.h"
#include "os/listening_ports.h"
#include "os/net.h"
#include "net/http_client.h"
#include "os/process.h"
#include "process/kill.h"
#include "process/pid_file.h"
#include "process/supervisor.h"
#include "services/control.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "services/local_listener.h"
#include "services/memory_plan.h"
#include "services/native_env.h"
#include "services/native_table.h"
#include "webserver/nginx.h"
#include "services/logger.h"

namespace zentrix::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kJarFreeTimeoutSecs = 8;
constexpr std::uint64_t kPortFreeTimeoutSecs = 15;

fs::path java_executable(const config::ZentrixConfig& config, std::string_view version) {
  return config::resolve_jres_dir(config) / fmt::format("temurin-{}", version) / "bin" / "java";
}

// The JVM options of step "memory": the plan's for this service, or none.
std::vector<std::string> jvm_options(const config::ZentrixConfig& config, std::string_view service) {
  const auto& performance = config.performance;
  if (!performance.enabled || !service_tier(service)) return {};
  const auto configured = performance.services.find(std::string(service));
  if (!performance.auto_tune && configured != performance.services.end()) {
    return jvm_flags(configured->second, performance.exit_on_oom);
  }
  const MemoryPlan plan = plan_memory(config);
  for (const auto& entry : plan.services) {
    if (entry.service == service) return entry.jvm_args;
  }
  return {};
}

// A java process that is one of ours: it runs this service's JAR, or any JAR of our jars
// directory (an old build left running after its manifest moved on).
bool is_our_java(const config::ZentrixConfig& config, std::string_view service, os::Pid pid) {
  if (service_owns_pid(config, service, pid)) return true;
  const auto args = os::process_args(pid);
  if (args.empty() || fs::path(args.front()).filename() != "java") return false;
  std::error_code ec;
  const fs::path jars = fs::weakly_canonical(config::resolve_jars_dir(config), ec);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-jar") continue;
    const fs::path jar = fs::weakly_canonical(fs::path(args[i + 1]), ec);
    if (!ec && jar.parent_path() == jars) return true;
  }
  return false;
}

std::string process_label(os::Pid pid) {
  const auto process = os::read_process(pid);
  return process ? process->name : std::string("gone");
}

// Listeners left on the service's port after its process is gone.
void sweep_orphans(const config::ZentrixConfig& config, std::string_view service, std::uint16_t port) {
  const os::Pid self = os::current_pid();
  for (const auto& [pid, ports] : os::listening_tcp_ports()) {
    if (pid == 0 || pid == self || std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    if (!is_our_java(config, service, pid)) {
      logger()->warn("orphan sweep for {}: port {} is held by PID {} ({}), which is not ours — left running",
                     service, port, pid, process_label(pid));
      continue;
    }
    logger()->warn(
        "update {}: killing orphan on port {} (PID {}) — zentrix did not own this PID; "
        "manifest-promoted-but-not-cycled recovery",
        service, port, pid);
    if (auto killed = process::kill_process_tree(pid); !killed) {
      logger()->warn("update {}: could not kill PID {}: {}", service, pid, killed.error().to_string());
    }
  }
}

}  // namespace

bool wait_port_free(std::uint16_t port, std::uint64_t timeout_secs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  while (true) {
    if (!os::tcp_connect_time("127.0.0.1", port, 200ms)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(500ms);
  }
}

std::chrono::milliseconds native_start_time() {
  return seconds_from_env(kStartWaitEnv).value_or(catalog::kNativeStartTime);
}

std::chrono::milliseconds native_start_settle_time() {
  return seconds_from_env(kStartSettleEnv).value_or(catalog::kNativeStartSettle);
}

namespace {

// One look at the service's health: up, or what was seen instead.
struct HealthLook {
  bool up = false;
  std::string seen;
};

HealthLook look_at_health(std::string_view service) {
  // The listing's "healthy": its actuator says UP. An actuator that answers without saying
  // (secured, switched off) is shown as an error past the start's grace, and so is no
  // answer here either.
  if (const auto management = management_port(service)) {
    const auto probe = probe_native_health(*management);
    if (probe.verdict == ActuatorVerdict::Up) return {true, {}};
    if (probe.verdict == ActuatorVerdict::Down) {
      return {false, fmt::format("its actuator on :{} says it is not up", *management)};
    }
    return {false, probe.answered ? fmt::format("its actuator on :{} answers without saying it is up", *management)
                                  : fmt::format("nothing answers on :{}", *management)};
  }
  // Without a management port: an HTTP answer of any status on its own port. A connection
  // that is taken and never answered is no answer.
  const auto http = native_service_port(service);
  if (!http) return {false, "it has no port to ask"};
  if (auto other = foreign_service_listener("127.0.0.1", *http, service)) return {false, *other};
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/", *http);
  request.connect_timeout = 1s;
  request.total_timeout = 2s;
  if (net::http_request(request)) return {true, {}};
  return {false, fmt::format("nothing answers on :{}", *http)};
}

std::uintmax_t log_size(const config::ZentrixConfig& config, std::string_view service) {
  std::error_code ec;
  const auto size = fs::file_size(native_log_path(config, service), ec);
  return ec ? 0 : size;
}

// The last lines the service's log got since it was `from` bytes long: the service's own
// word on why it did not come up.
std::string log_said(const config::ZentrixConfig& config, std::string_view service, std::uintmax_t from) {
  constexpr std::uintmax_t kTailBytes = 4096;
  constexpr std::size_t kLines = 3;
  constexpr std::size_t kLineWidth = 300;
  const fs::path path = native_log_path(config, service);
  const std::uintmax_t size = log_size(config, service);
  // A log that got shorter was started again: all of it is new.
  if (size < from) from = 0;
  std::vector<std::string> lines;
  if (size > from) {
    const std::uintmax_t begin = std::max(from, size > kTailBytes ? size - kTailBytes : 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(begin));
    std::string text(static_cast<std::size_t>(size - begin), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    for (const auto line : base::split_lines(text)) {
      const auto trimmed = base::trim(line);
      if (!trimmed.empty()) lines.emplace_back(trimmed.substr(0, kLineWidth));
    }
  }
  if (lines.empty()) return fmt::format("; its log ({}) says nothing since its start", path.string());
  if (lines.size() > kLines) lines.erase(lines.begin(), lines.end() - kLines);
  return fmt::format("; its log ({}) ends: {}", path.string(), fmt::join(lines, " | "));
}

std::int64_t whole_seconds(std::chrono::milliseconds time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time).count();
}

// Waits until the service answers its health before `deadline`; `allowed` is the time its
// start had, as the error says it.
Status await_health(const config::ZentrixConfig& config, std::string_view service,
                    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
                    std::uintmax_t log_from, std::chrono::milliseconds allowed) {
  while (true) {
    const auto pid = running_service_pid(config, service);
    if (!pid) {
      return fail(AppError::internal_sentence(
          fmt::format("{} exited during its start{}", service, log_said(config, service, log_from))));
    }
    const auto look = look_at_health(service);
    if (look.up) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(AppError::internal_sentence(fmt::format("{} did not answer its health within {}s of its start ({}; it still "
                                                 "runs as PID {}){}",
                                                 service, whole_seconds(allowed), look.seen, *pid,
                                                 log_said(config, service, log_from))));
    }
    std::this_thread::sleep_for(poll);
  }
}

// Waits as await_health, then watches the service for `settle` from its first healthy
// answer: it must stay up all along, its process alive and its health answered.
Status await_settled(const config::ZentrixConfig& config, std::string_view service,
                     std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
                     std::uintmax_t log_from, std::chrono::milliseconds allowed, std::chrono::milliseconds settle) {
  if (auto healthy = await_health(config, service, deadline, poll, log_from, allowed); !healthy) return healthy;
  const auto healthy_at = std::chrono::steady_clock::now();
  // The process that answered: another one of the service started meanwhile (by the
  // watchdog, say) is not this start staying up.
  const auto answered_by = running_service_pid(config, service);
  const auto since = [&] { return whole_seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - healthy_at)); };
  // A missed answer or two is a busy service; one that stays unanswered for this long is down.
  constexpr auto kSilenceAllowed = 5s;
  auto last_answer = healthy_at;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now - healthy_at >= settle) return {};
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        poll, std::chrono::duration_cast<std::chrono::milliseconds>(healthy_at + settle - now)));
    const auto pid = running_service_pid(config, service);
    if (!pid || pid != answered_by) {
      return fail(AppError::internal_sentence(
          fmt::format("{} answered its health, then exited {}s later, within the {}s it had to stay up{}", service,
                      since(), whole_seconds(settle), log_said(config, service, log_from))));
    }
    if (answers_health(service)) {
      last_answer = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_answer >= kSilenceAllowed) {
      return fail(AppError::internal_sentence(
          fmt::format("{} answered its health, then stopped answering {}s later (it still runs as PID {}){}", service,
                      since(), *pid, log_said(config, service, log_from))));
    }
  }
}

}  // namespace

bool answers_health(std::string_view service) { return look_at_health(service).up; }

Status wait_until_healthy(const config::ZentrixConfig& config, std::string_view service, const HealthWait& wait) {
  return await_health(config, service, std::chrono::steady_clock::now() + wait.limit, wait.poll, wait.log_from,
                      wait.limit);
}

Status wait_until_settled(const config::ZentrixConfig& config, std::string_view service, const HealthWait& wait) {
  return await_settled(config, service, std::chrono::steady_clock::now() + wait.limit, wait.poll, wait.log_from,
                       wait.limit, wait.settle.value_or(update_settle_time()));
}

namespace {

// The start itself: promotes a pending build (recover_on_start) and spawns the JVM; does
// not wait for it.
Status spawn_native_service(const config::ZentrixConfig& config, std::string_view service) {
  if (is_web_service(service)) return webserver::ensure_nginx(config);

  if (const auto pid = running_service_pid(config, service)) {
    // Found by its command line: its PID file is put right rather than the JVM killed as
    // a stale holder of its JAR.
    if (process::read_pid_file(config, service) != *pid) (void)process::write_pid_file(config, service, *pid);
    return fail(AppError::validation(fmt::format("Service {} is already running (PID {})", service, *pid)));
  }
  // Dead, unreadable, or after a reboot a number that now belongs to another process.
  std::error_code stale;
  if (fs::exists(fs::symlink_status(process::pid_file_path(config, service), stale))) {
    process::remove_pid_file(config, service);
  }

  const auto version = required_java_version(service);
  if (!version) return fail(AppError::validation(fmt::format("Unknown service: {}", service)));
  // The JVM runs with this process's rights and its log is appended to as such: whoever
  // may change the runtime, the JAR or the log folder would run code or write as root.
  // Asked again now (before the manifest is read or anything written), as a folder may
  // have changed hands or become a link since the save; the runtime and the JAR
  // themselves once they are known.
  const fs::path log_path = native_log_path(config, service);
  const fs::path jres = config::resolve_jres_dir(config);
  const fs::path jars = config::resolve_jars_dir(config);
  const auto refused = [&](std::string_view key, const fs::path& folder, const fs::path& used = {}) -> Status {
    if (auto checked = config::check_setting_in_use(key, folder.string(), used); !checked) {
      return fail(AppError::permission_denied(fmt::format("Refusing to start {}: {}", service, checked.error().message)));
    }
    return {};
  };
  for (const auto& [key, folder] : {std::pair<std::string_view, fs::path>{"jres_dir", jres},
                                    {"jars_dir", jars},
                                    {"native_logs_dir", log_path.parent_path()}}) {
    if (auto checked = refused(key, folder); !checked) return checked;
  }
  const fs::path java = java_executable(config, *version);
  std::error_code ec;
  if (!fs::exists(java, ec)) {
    return fail(AppError::not_found_sentence(fmt::format("JRE {} not found. Run `zelv-zentrix pull-jars` first.", *version)));
  }

  auto entry = recover_on_start(jars, service);
  if (!entry) {
    std::string why = entry.error().to_string();
    if (!why.ends_with('.')) why += '.';
    return fail(AppError::not_found_sentence(
        fmt::format("No JAR available to start {}: {} Run `zelv-zentrix pull-jars` first.", service, why)));
  }
  const fs::path jar = jars / entry->file;
  if (!fs::exists(jar, ec)) {
    return fail(AppError::not_found_sentence(fmt::format(
        "Active JAR for {} at {} is missing on disk. Run `zelv-zentrix pull-jars` to redownload.", service, jar.string())));
  }

  if (auto freed = file_lock::free_file(jar, kJarFreeTimeoutSecs); !freed) {
    logger()->warn("start {}: could not fully clear JAR holders: {}", service, freed.error());
  } else if (*freed > 0) {
    logger()->warn("start {}: cleared {} stale JAR holder(s) first", service, *freed);
  }

  if (auto checked = refused("jres_dir", jres, java); !checked) return checked;
  if (auto checked = refused("jars_dir", jars, jar); !checked) return checked;
  auto log_folder = os::OpenFolder::open_trusted(log_path.parent_path(), true);
  if (!log_folder) return fail(log_folder.error());

  if (const auto port = native_service_port(service); port && !wait_port_free(*port, kPortFreeTimeoutSecs)) {
    return fail(AppError::validation(
        fmt::format("Port {} is still in use after 15s — kill the holder and retry", *port)));
  }

  // Opened here so that a log file we cannot write fails the start; the child appends to it.
  if (auto opened = log_folder->append_file(log_path.filename().string(), "", os::kLogMode); !opened) {
    return fail(opened.error());
  }

  const EnvMap env =
      build_service_environment(config, service, read_env_files(config::env_dir()), native_service_database(service));
  const std::vector<std::string> options = jvm_options(config, service);
  if (!options.empty()) logger()->info("Starting {} with JVM options: {}", service, fmt::join(options, " "));

  os::SupervisedSpawn spawn;
  spawn.program = java;
  spawn.args = options;
  spawn.args.push_back("-jar");
  spawn.args.push_back(jar.string());
  spawn.env.assign(env.begin(), env.end());
  spawn.working_dir = config::base_dir();
  spawn.output_file = log_path;
  auto pid = process::spawn_service_process(spawn);
  if (!pid) {
    return fail(AppError::internal(fmt::format("Failed to start {}: {}", service, pid.error().to_string())));
  }
  if (auto written = process::write_pid_file(config, service, *pid); !written) return fail(written.error());
  logger()->info("Started {} (PID {})", service, *pid);
  return {};
}

std::string build_name(const JarEntry& e) { return fmt::format("build {} ({})", e.short_sha, e.file); }

// Puts the manifest back as it was before the start promoted `fresh`: `previous` active
// again, and `fresh` pending again or dropped. Nothing when the start promoted nothing.
Result<bool> undo_promotion(const fs::path& jars, std::string_view service, const std::optional<JarEntry>& previous,
                            const JarEntry& fresh, bool keep_pending) {
  bool undone = false;
  std::optional<JarEntry> replaced;
  auto edited = edit_jar_manifest(jars, service, [&](JarManifest& m) -> Result<bool> {
    if (!m.active || m.active->file != fresh.file) return false;
    undone = true;
    if (previous) {
      auto it = std::find_if(m.history.begin(), m.history.end(),
                             [&](const JarEntry& e) { return e.file == previous->file; });
      if (it != m.history.end()) m.history.erase(it);
    }
    m.active = previous;
    if (keep_pending) replaced = m.set_pending(fresh);
    return true;
  });
  if (!edited) return fail(edited.error());
  discard_build_files(jars, replaced);
  return undone;
}

// The new build did not come up, or died on trial: it is stopped and forgotten, and the
// build that ran before is made active, started again and waited for (unless
// `start_previous` is false: a service stopped by hand is left stopped).
TrialRevert roll_back_broken_build(const config::ZentrixConfig& config, std::string_view service,
                                   const std::optional<JarEntry>& previous, const JarEntry& fresh,
                                   std::string_view why, bool start_previous = true) {
  const fs::path jars = config::resolve_jars_dir(config);
  // Checked before anything changes: the new build is never deleted for a build that
  // cannot be started in its place.
  Status target = fail(AppError::not_found_sentence("There is no earlier build to go back to."));
  if (previous) target = check_rollback_target(jars, service, *previous);
  if (!target) {
    logger()->error("{}: {} did not stay up ({}) and cannot be rolled back: {}", service, fresh.file, why,
                    target.error().message);
    TrialRevert kept{false, false,
                     fmt::format("{} of {} {}; it could not be rolled back: {} It stays the active build.",
                                 build_name(fresh), service, why, target.error().message)};
    kept.no_target = true;
    return kept;
  }
  logger()->warn("{}: {} did not stay up ({}); rolling back", service, fresh.file, why);
  // Noted first: a rollback cut off from here on is finished at the daemon's next start.
  if (auto marked = mark_trial_rollback(service, fresh.file, std::string(why)); !marked) {
    logger()->warn("{}: the rollback could not be noted in its trial: {}", service, marked.error().to_string());
  }
  if (auto stopped = stop_native_service(config, service); !stopped) {
    return {true, false, fmt::format("{} of {} {} and could not be stopped: {}", build_name(fresh), service, why,
                                     stopped.error().to_string())};
  }
  auto undone = undo_promotion(jars, service, previous, fresh, false);
  if (!undone) {
    return {true, false, fmt::format("{} of {} {}; the earlier build could not be made active again: {}",
                                     build_name(fresh), service, why, undone.error().to_string())};
  }
  if (*undone && previous->file != fresh.file) {
    std::error_code ec;
    fs::remove(jars / fresh.file, ec);
    fs::remove(jars / (fresh.file + ".meta.json"), ec);
  }
  TrialRevert outcome{true, false, {}};
  if (!start_previous) {
    outcome.message = fmt::format("{} of {} {}; rolled back to {}; not started (stopped by hand)", build_name(fresh),
                                  service, why, build_name(*previous));
    return outcome;
  }
  HealthWait restart;
  restart.log_from = log_size(config, service);
  restart.settle = native_start_settle_time();
  auto restarted = spawn_native_service(config, service);
  if (restarted) restarted = wait_until_settled(config, service, restart);
  outcome.back_up = restarted.has_value();
  outcome.message = restarted ? fmt::format("rolled back to {}, which was started again and answers its health",
                                            build_name(*previous))
                              : fmt::format("rolled back to {}, which did not come up either: {}",
                                            build_name(*previous), restarted.error().to_string());
  outcome.message = fmt::format("{} of {} {}; {}", build_name(fresh), service, why, outcome.message);
  return outcome;
}

}  // namespace

std::string native_build_name(const config::ZentrixConfig& config, std::string_view service, std::string_view file) {
  const auto m = load_jar_manifest(config::resolve_jars_dir(config), service);
  if (m.active && m.active->file == file) return build_name(*m.active);
  for (const auto& e : m.history) {
    if (e.file == file) return build_name(e);
  }
  return std::string(file);
}

Status start_native_service(const config::ZentrixConfig& config, std::string_view service) {
  return start_pending_build(config, service);
}

namespace {

// The start up to its verdict: the spawn, or the bringing in of a pending build with its
// own check. True when that check already watched the service settle.
Result<bool> bring_up(const config::ZentrixConfig& config, std::string_view service, const HealthWait& wait) {
  const auto spawned = [&]() -> Result<bool> {
    if (auto done = spawn_native_service(config, service); !done) return fail(done.error());
    return false;
  };
  if (is_web_service(service)) return spawned();
  const fs::path jars = config::resolve_jars_dir(config);
  // A look only: the start reads the manifest for what it acts on (and reports one that is
  // damaged).
  const auto before = load_jar_manifest(jars, service);
  const auto previous = before.active;
  std::error_code ec;
  const auto fresh = before.pending && fs::exists(jars / before.pending->file, ec) ? before.pending : std::nullopt;
  // A first build has nothing to go back to: it is started, and judged as any start.
  if (!fresh || !previous) return spawned();

  // From here until its check is over, the start is an update that has not finished: a
  // daemon cut off meanwhile finds it and settles it at its next start.
  const auto noted = [&](const Status& written) {
    if (!written) logger()->warn("{}: the update trial could not be recorded: {}", service, written.error().to_string());
  };
  // A trial that cannot be written would leave the new build unwatched: the update fails
  // before anything changes.
  if (auto begun = begin_trial(service, TrialMode::Native, previous->file, fresh->file); !begun) {
    return fail(AppError::internal(fmt::format("{} was not brought in: its update trial could not be recorded: {}",
                                               build_name(*fresh), begun.error().to_string())));
  }
  logger()->info("{}: bringing in {} (replacing {})", service, build_name(*fresh),
                 previous ? build_name(*previous) : std::string("no build"));
  if (auto started = spawn_native_service(config, service); !started) {
    AppError error = started.error();
    auto undone = undo_promotion(jars, service, previous, *fresh, true);
    if (undone && *undone) {
      error.message += fmt::format(" ({} stays pending; the active build is {})", fresh->file,
                                   previous ? previous->file : std::string("none"));
    }
    noted(end_trial(service, fresh->file, TrialState::Abandoned, error.message));
    return fail(std::move(error));
  }
  auto settled = wait_until_settled(config, service, wait);
  std::string why = settled ? std::string() : fmt::format("did not come up ({})", settled.error().message);
  if (settled) {
    const auto trial = wait.trial.value_or(update_trial_time());
    if (auto recorded = put_on_trial(service, fresh->file, trial); !recorded) {
      why = fmt::format("came up, but its trial could not be recorded ({})", recorded.error().to_string());
      settled = fail(recorded.error());
    }
  }
  if (settled) {
    const auto trial = wait.trial.value_or(update_trial_time());
    logger()->info("{}: {} answered its health and stayed up for {}s; on trial for {}s", service, build_name(*fresh),
                   std::chrono::duration_cast<std::chrono::seconds>(wait.settle.value_or(update_settle_time())).count(),
                   std::chrono::duration_cast<std::chrono::seconds>(trial).count());
    return true;
  }
  auto outcome = roll_back_broken_build(config, service, previous, *fresh, why);
  noted(end_trial(service, fresh->file, outcome.attempted ? TrialState::RolledBack : TrialState::Abandoned,
                  outcome.message));
  // What was tried and where the service stands is the whole story.
  std::string told = std::move(outcome.message);
  if (!told.empty()) told[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(told[0])));
  return fail(AppError::internal_sentence(std::move(told)));
}

Result<NativeStart> launch(const config::ZentrixConfig& config, std::string_view service, HealthWait wait) {
  NativeStart start{std::string(service), std::chrono::steady_clock::now(), log_size(config, service)};
  wait.log_from = start.log_from;
  auto settled = bring_up(config, service, wait);
  if (!settled) return fail(settled.error());
  if (*settled) start.settle = {};
  return start;
}

}  // namespace

Result<NativeStart> launch_native_service(const config::ZentrixConfig& config, std::string_view service) {
  return launch(config, service, {});
}

Status judge_native_start(const config::ZentrixConfig& config, const NativeStart& start,
                          std::optional<std::chrono::milliseconds> limit) {
  // nginx is judged by its own start (it fails when the server exits at once).
  if (is_web_service(start.service)) return {};
  const auto allowed = limit.value_or(native_start_time());
  return await_settled(config, start.service, start.began + allowed, HealthWait{}.poll, start.log_from, allowed,
                       start.settle);
}

Status judge_running_service(const config::ZentrixConfig& config, std::string_view service) {
  std::chrono::seconds ran{0};
  if (const auto pid = running_service_pid(config, service)) ran = std::chrono::seconds(process_run_time(*pid).value_or(0));
  NativeStart start{std::string(service), std::chrono::steady_clock::now() - ran, 0};
  // Up for longer than it had to stay up: a look at it now is its verdict.
  if (ran >= start.settle) start.settle = {};
  return judge_native_start(config, start);
}

Status start_pending_build(const config::ZentrixConfig& config, std::string_view service, const HealthWait& wait) {
  auto start = launch(config, service, wait);
  if (!start) return fail(start.error());
  return judge_native_start(config, *start, wait.limit);
}

TrialRevert revert_native_trial(const config::ZentrixConfig& config, const UpdateTrial& trial, std::string_view why) {
  const fs::path jars = config::resolve_jars_dir(config);
  auto m = read_jar_manifest(jars, trial.service);
  if (!m) return {false, false, m.error().to_string()};
  if (!m->active || m->active->file != trial.fresh) {
    return {false, false, fmt::format("{} no longer runs {}: nothing to roll back", trial.service, trial.fresh)};
  }
  std::optional<JarEntry> previous;
  for (const auto& e : m->history) {
    if (e.file == trial.previous) previous = e;
  }
  // Kept as the last update: the build that failed its trial reads as failed, not done.
  config::ChangeRecord change("update");
  change.begin(fmt::format("{} back to {} ({} failed its trial)", trial.service, trial.previous, trial.fresh));
  // The operator's stop outlasts the rollback: the previous build waits for their start.
  TrialRevert reverted = roll_back_broken_build(config, trial.service, previous, *m->active, why,
                                                !is_manually_stopped(trial.service));
  change.settle_with(false, reverted.message);
  return reverted;
}

Status stop_native_service(const config::ZentrixConfig& config, std::string_view service) {
  if (service == catalog::kWebApp) return webserver::stop_nginx();
  if (service == catalog::kViewer) {
    logger()->info("{} is served by the shared nginx (with {}); stop {} to bring down the web tier", catalog::kViewer,
                   catalog::kWebApp, catalog::kWebApp);
    return {};
  }

  // A JVM whose PID file does not read is stopped all the same.
  auto pid = process::read_pid_file(config, service);
  if (!pid) pid = running_service_pid(config, service);
  if (pid) {
    if (!os::pid_alive(*pid)) {
      process::remove_pid_file(config, service);
    } else if (!service_owns_pid(config, service, *pid)) {
      // The number was reused by a process that is not this service: never kill it.
      logger()->warn("stop {}: PID {} ({}) is not this service — stale PID file removed", service, *pid,
                     process_label(*pid));
      process::remove_pid_file(config, service);
    } else {
      logger()->info("Stopping {} (PID {})...", service, *pid);
      if (auto killed = process::kill_process_tree(*pid); !killed) {
        logger()->warn("stop {}: {}", service, killed.error().to_string());
      }
      std::this_thread::sleep_for(500ms);
      if (os::pid_alive(*pid)) {
        return fail(AppError::internal(
            fmt::format("Could not stop {}: PID {} is still running after the kill", service, *pid)));
      }
      process::remove_pid_file(config, service);
      logger()->info("Stopped {} (PID {})", service, *pid);
    }
  }

  const auto port = native_service_port(service);
  if (port && !wait_port_free(*port, 0)) sweep_orphans(config, service, *port);
  logger()->info("Stopped {}", service);
  return {};
}

}  // namespace zentrix::services
