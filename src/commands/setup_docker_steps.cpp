/*
 * Takes a docker-mode setup from generated files to running services, then switches backups on and
 * installs the daemon as a system service. The steps pass nothing to each other in memory: what
 * links them is the stored config, the compose file and the containers, so any step can be run
 * again alone. Most docker commands go through run_docker, which checks the engine socket first;
 * the docker-compose fallback is started directly. The health check only gathers rows and compose
 * labels, and health_check_verdict turns them into counts and texts. Failures come back as the
 * text shown to the operator.
 */
#include "commands/setup_docker_steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "backup/mysql_access.h"
#include "commands/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "clients/docker_client.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "secret/credentials.h"
#include "services/control.h"
#include "services/listing.h"
#include "updates/docker_update.h"

namespace zentrix::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDaemonPlatform = "Linux (systemd)";

std::string trimmed_stderr(const os::CommandOutput& out) {
  return std::string(base::trim(base::to_valid_utf8(out.stderr_text)));
}

// There are two levels of failure. An unexpected result means docker gave no outcome at all,
// because the engine socket check or the launch failed. A docker that ran and exited with an error
// is still a value, so a caller must test success() as well.
Result<os::CommandOutput> run_docker(std::vector<std::string> args, std::string description,
                                     std::optional<std::string> stdin_data = std::nullopt) {
  // The registry's key goes to the engine on the login's standard input.
  if (auto engine = clients::check_engine_socket(); !engine) return fail(engine.error());
  os::Command command;
  command.description = std::move(description);
  command.argv = {"docker"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.stdin_data = std::move(stdin_data);
  return os::run_command(command);
}

// What a compose run that failed is reported as. One line is said as it is; a longer
// answer (the standalone program's Python traceback runs to a hundred lines) is its last
// line, the error itself, and the file in the base folder that keeps the whole of it.
std::string compose_failure(const os::CommandOutput& out) {
  // An empty or one-line stderr takes the short form below and writes no file.
  const std::string err = std::string(base::trim(base::to_valid_utf8(out.stderr_text)));
  const auto lines = base::split_lines(err);
  if (lines.size() <= 1) return fmt::format("Failed to start services: {}", err);
  // The search goes backwards and passes over blank lines: "Traceback", "  File x", "Error: no
  // space" gives "Error: no space". The view points into text held by err or lines, so both must
  // outlive the messages built from it.
  std::string_view last;
  for (auto it = lines.rbegin(); it != lines.rend() && last.empty(); ++it) last = base::trim(*it);
  const fs::path kept = config::base_dir() / kComposeOutputFile;
  // Standard output comes first and standard error after it, so the file does not show how the
  // lines of the two were interleaved.
  const std::string whole = base::to_valid_utf8(out.stdout_text) + base::to_valid_utf8(out.stderr_text);
  // A file that cannot be written must not hide why compose failed, so the error line is still
  // answered, with the write's own error beneath it.
  if (auto saved = os::write_file_atomic(kept, whole, os::kOwnerOnly); !saved) {
    return fmt::format("Failed to start services: {}\n(its whole output could not be kept: {})", last,
                       saved.error().message);
  }
  return fmt::format("Failed to start services: {}\nThe whole output is in {}", last, kept.string());
}

}  // namespace

// "host/project/repo" gives "host". Without a slash find returns npos, and substr then keeps the
// whole text.
std::string registry_host(std::string_view registry_path) {
  return std::string(registry_path.substr(0, registry_path.find('/')));
}

// Everything that can be refused without docker (config, registry, key file) is settled before the
// login. The pulls run one after another and stop at the first failure; a repeated step goes
// through the whole list from its start.
StepResult setup_pull_images() {
  logger()->info("Setup: pulling Docker images");
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  const auto registry = updates::image_registry();
  if (!registry) return std::unexpected(user_message(registry.error()));
  const std::string host = registry_host(*registry);

  // The terminal's setup has no Settings screen: the texts also name the setting's file.
  const std::string where = fmt::format("in Settings (gcs_credentials_path in {})", config::config_path().string());
  // An unset path and a path that leads to no file get different texts, because the operator has a
  // different thing to correct.
  if (!cfg->gcs_credentials_path) {
    return std::unexpected(fmt::format("GCS credentials path not configured. Set it {} before pulling images.", where));
  }
  const std::string& key_path = *cfg->gcs_credentials_path;
  std::error_code ec;
  // With an error code passed in, exists does not throw. A path that cannot be examined, say for
  // lack of rights, is therefore reported as not found.
  if (key_path.empty() || !fs::exists(key_path, ec)) {
    return std::unexpected(fmt::format("GCS credentials file not found at '{}'. Configure it {} first.", key_path, where));
  }
  logger()->info("Authenticating Docker with {} using {}", host, key_path);
  auto key = secret::read_encrypted_credentials(key_path);
  if (!key) return std::unexpected(fmt::format("Failed to read credentials: {}", key.error().to_string()));

  // The key reaches docker only through its standard input: never its command line,
  // which every user of the machine can read.
  auto login = run_docker({"login", "-u", "_json_key", "--password-stdin", host}, "Log Docker in to the registry",
                          std::move(*key));
  // Only a login that could not be run ends the step. One that ran and was refused is logged as a
  // warning, and the pulls decide: an image that does need the login fails below with docker's own
  // reason.
  if (!login) return std::unexpected(fmt::format("Failed to run docker login: {}", login.error().message));
  if (!login->success()) {
    logger()->warn("docker login warning: {}", trimmed_stderr(*login));
  } else {
    logger()->info("Docker authenticated with {}", host);
  }

  for (const auto& image : kSetupImages) {
    // With the registry "host/project/repo", the name "web" and the tag "v1", this is
    // "host/project/repo/web:v1".
    const std::string ref = fmt::format("{}/{}:{}", *registry, image.name, image.tag);
    logger()->info("Pulling image: {}", ref);
    auto pulled = run_docker({"pull", ref}, "Pull an image");
    if (!pulled) return std::unexpected(fmt::format("Failed to pull {}: {}", ref, pulled.error().message));
    if (!pulled->success()) return std::unexpected(fmt::format("Failed to pull {}: {}", ref, trimmed_stderr(*pulled)));
  }
  logger()->info("Setup: pulled {} images", std::size(kSetupImages));
  return {};
}

namespace {

// The step is an operator's start of every service of the compose file: a stop by hand
// before it ends here, and the log says so.
void end_manual_stops(const std::string& compose) {
  // The services are already up when this runs, so a compose file that cannot be read ends it
  // quietly instead of failing the step.
  const auto text = os::read_file(compose);
  if (!text) return;
  for (const auto& service : services::compose_services(*text)) {
    // The mark of a manual stop is looked up by container name, so a service whose entry names no
    // container has nothing to look up.
    if (service.container_name.empty() || !services::is_manually_stopped(service.container_name)) continue;
    if (services::clear_manual_stop(service.container_name)) {
      logger()->info("Setup: {} had been stopped by hand; this step started it and ended that", service.container_name);
    }
  }
}

}  // namespace

// Tries "docker compose" first and the standalone "docker-compose" second. Only after one of them
// succeeds are the manual stops ended and the settle time waited; a failed start leaves the marks
// as they were.
StepResult setup_start_services(const SetupWaits& waits) {
  logger()->info("Setup: starting services");
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  const std::string& compose = cfg->docker_compose_path;
  std::error_code ec;
  if (!fs::exists(compose, ec)) {
    return std::unexpected(
        fmt::format("docker-compose.yml not found at {}. Run 'Generate configuration' first.", compose));
  }

  // The path is about to become a command argument, so it has to pass the setting's own check
  // first.
  if (auto checked = config::check_setting_in_use("docker_compose_path", compose); !checked) {
    return std::unexpected(fmt::format("Failed to start services: {}", checked.error().message));
  }
  auto plugin = run_docker({"compose", "-f", compose, "up", "-d"}, "Start the services");
  // Stays false in two cases that go on to the standalone program: run_docker returned an error,
  // or docker answered that it does not know the compose command. Any other compose failure
  // returns at once, so a real error in the compose file is not tried a second time.
  bool done = false;
  if (plugin && plugin->success()) {
    done = true;
  } else if (plugin) {
    const std::string err = base::to_valid_utf8(plugin->stderr_text);
    // Only a docker without the compose plug-in goes on to the standalone program. Such a
    // client says "unknown command" or "is not a docker command" for a bare "compose";
    // followed by "-f" as here, current clients take the "-f" for one of their own flags
    // and refuse that instead.
    if (err.find("is not a docker command") == std::string::npos && err.find("unknown command") == std::string::npos &&
        err.find("unknown shorthand flag: 'f' in -f") == std::string::npos) {
      return std::unexpected(compose_failure(*plugin));
    }
  }
  if (!done) {
    os::Command standalone;
    standalone.description = "Start the services";
    // The arguments match the plug-in's run, so both programs start the same file, detached. This
    // one calls os::run_command itself, without run_docker's socket check.
    standalone.argv = {"docker-compose", "-f", compose, "up", "-d"};
    auto ran = os::run_command(standalone);
    if (!ran) return std::unexpected(fmt::format("Failed to start services: {}", ran.error().message));
    if (!ran->success()) return std::unexpected(compose_failure(*ran));
  }
  end_manual_stops(compose);
  // "up -d" returns without following the containers, so this pause gives them time to settle
  // before the step reports success.
  std::this_thread::sleep_for(waits.after_start);
  logger()->info("Setup: services started");
  return {};
}

namespace {

// A row of the database or the file server: a host row, or a container of a catalogue
// infra row ("MySQL", "File Server").
bool infra_row(const services::ServiceInfo& row) {
  // A container row may not carry the infra flag, so its name is also compared with the infra
  // labels of the catalogue. The match is exact: a label changed on one side only would turn the
  // database into a hospital service in the counts.
  if (row.infra) return true;
  return std::any_of(catalog::kServices.begin(), catalog::kServices.end(), [&](const catalog::Service& s) {
    return s.runtime == catalog::Runtime::Infra && s.label == row.name;
  });
}

// The switch has no default, so compilers that warn about unhandled enumerators point here when a
// status is added. The return after it serves a value outside the enum.
std::string_view state_words(services::ServiceStatus status) {
  switch (status) {
    case services::ServiceStatus::Running: return "running";
    case services::ServiceStatus::Stopped: return "stopped";
    case services::ServiceStatus::Starting: return "starting";
    case services::ServiceStatus::NotInstalled: return "not installed";
    case services::ServiceStatus::Error: return "error";
  }
  return "stopped";
}

// The labels of the hospital's services the compose file names.
std::vector<std::string> compose_labels(const config::ZentrixConfig& cfg) {
  // An empty path or an unreadable file gives an empty list, and the verdict then rests on the
  // listed rows alone.
  std::vector<std::string> labels;
  if (cfg.docker_compose_path.empty()) return labels;
  const auto text = os::read_file(cfg.docker_compose_path);
  if (!text) return labels;
  for (const auto& key : services::compose_service_names(*text)) {
    // Keys the catalogue does not know are left out, as no label exists to compare with a row's
    // name. Infra services are left out to match the verdict, which skips their rows.
    const catalog::Service* s = catalog::find_by_compose_key(key);
    if (s != nullptr && s->runtime != catalog::Runtime::Infra) labels.emplace_back(s->label);
  }
  return labels;
}

}  // namespace

// Works on its arguments alone. Take the rows PACS running, HIS stopped and MySQL running, with
// PACS, HIS and LAB expected: MySQL is skipped, total is 3, running is 1, and the result is a
// success carrying "Not running: HIS (stopped), LAB (not created)." Throughout, total equals
// running plus the size of stopped.
HealthVerdict health_check_verdict(const std::vector<services::ServiceInfo>& rows, config::DeploymentMode mode,
                                   const fs::path& logs_dir, const std::vector<std::string>& expected) {
  const bool docker = mode == config::DeploymentMode::Docker;
  HealthVerdict verdict;
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    if (infra_row(row)) continue;
    seen.push_back(row.name);
    ++verdict.total;
    if (row.status == services::ServiceStatus::Running) {
      ++verdict.running;
    } else {
      // The missing container is tested before the status, so a service that was never created is
      // not described as merely stopped.
      verdict.stopped.push_back(
          fmt::format("{} ({})", row.name, services::without_container(row) ? "not created" : state_words(row.status)));
    }
  }
  for (const auto& name : expected) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    // Remembering the name here makes an expected service that is listed twice count once.
    seen.push_back(name);
    ++verdict.total;
    verdict.stopped.push_back(fmt::format("{} (not created)", name));
  }
  // Has to come before the test for none running, which would also be true here and would send the
  // operator to logs of services that were not found.
  if (verdict.total == 0) {
    verdict.result = std::unexpected(std::string(
        docker ? "No services detected. Ensure Docker is running and services started."
               : "No services detected. Check that JARs were downloaded and started."));
    return verdict;
  }
  const std::string not_running = fmt::format("Not running: {}.", fmt::join(verdict.stopped, ", "));
  if (verdict.running == 0) {
    verdict.result = std::unexpected(fmt::format(
        "{} {}",
        docker ? std::string("No services are running. Check Docker logs for errors.")
               : fmt::format("No services are running. Check logs in {}.", logs_dir.string()),
        not_running));
    return verdict;
  }
  // One running service is enough to pass. The others travel in the success text, which is empty
  // when nothing is stopped.
  verdict.result = verdict.stopped.empty() ? std::string() : not_running;
  return verdict;
}

HealthStepResult setup_health_check(const SetupWaits& waits) {
  logger()->info("Setup: running health check");
  const auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  // The wait comes after the config is loaded, so a config that cannot be read fails at once.
  std::this_thread::sleep_for(waits.before_health_check);
  const auto rows = services::list_services();
  if (!rows) return std::unexpected(user_message(rows.error()));
  const bool docker = cfg->deployment_mode == config::DeploymentMode::Docker;
  // Native mode passes no expected names, because the compose file says nothing about services
  // that run outside Docker.
  const HealthVerdict verdict = health_check_verdict(*rows, cfg->deployment_mode, config::resolve_logs_dir(*cfg),
                                                     docker ? compose_labels(*cfg) : std::vector<std::string>{});
  if (!verdict.result) {
    logger()->warn("Health check failed: {}", verdict.result.error());
    return verdict.result;
  }
  if (!verdict.stopped.empty()) {
    logger()->warn("Health check: {}/{} services running. {}", verdict.running, verdict.total, *verdict.result);
  }
  logger()->info("Setup: health check passed ({}/{} running)", verdict.running, verdict.total);
  return verdict.result;
}

StepResult setup_configure_backups() {
  logger()->info("Setup: configuring backups");
  const auto loaded = config::load_config();
  if (!loaded) return std::unexpected(user_message(loaded.error()));
  // The folder is made before the switch is saved, so when it cannot be created backup_enabled
  // keeps its old value.
  const fs::path backups = config::base_dir() / "backups";
  if (auto made = os::create_dirs(backups); !made) {
    return std::unexpected(fmt::format("Failed to create backups directory: {}", made.error().message));
  }
  // Saved before the login check, so backups stay switched on when MySQL cannot be
  // reached yet.
  config::ZentrixConfig cfg;
  // The callback copies out the config it has just changed, so the login below is tested with the
  // settings handed over for saving and not with the earlier load.
  const auto saved = config::update_config([&cfg](config::ZentrixConfig& c) -> Status {
    c.backup_enabled = true;
    cfg = c;
    return {};
  });
  if (!saved) return std::unexpected(user_message(saved.error()));

  // Backups reach the server as this check does (the client protocol with the configured
  // login): a login that does not work fails the step with the server's reason.
  if (!cfg.mysql_password.empty()) {
    if (auto login = backup::check_mysql_login(cfg); !login) {
      logger()->warn("Setup: MySQL not reachable — backups will fail until database settings are corrected: {}",
                     login.error().to_string());
      return std::unexpected(fmt::format(
          "Backups are switched on, but they cannot reach the database with the configured login ({}). Correct the "
          "database settings, then run this step again.",
          login.error().to_string()));
    }
    logger()->info("Setup: MySQL connectivity verified for backups");
  }
  logger()->info("Setup: backups configured");
  return {};
}

// The API key is stored before the service is installed or started, so the daemon finds one at its
// first start. A key that cannot be stored ends the step with no service installed.
StepResult setup_install_daemon(const platform::BootHost& host) {
  logger()->info("Setup: installing daemon service ({})", kDaemonPlatform);
  const auto made_key = config::ensure_stored_daemon_api_key();
  if (!made_key) return std::unexpected(user_message(made_key.error()));
  if (*made_key) logger()->info("Setup: generated a daemon API key");

  auto installed = platform::install_system_service(host);
  if (!installed) return std::unexpected(installed.error());
  logger()->info("Setup: {}", *installed);
  const auto status = platform::system_service_status(host);
  // A status that cannot be read is treated like a stopped service: the start is attempted, and
  // its error is the one reported.
  if (status && status->running) return {};
  auto started = platform::start_system_service(host);
  if (!started) return std::unexpected(started.error());
  logger()->info("Setup: {}", *started);
  return {};
}

}  // namespace zentrix::commands
