#pragma once

// "Connect only": attaches the manager to a compose deployment that already runs here
// without changing it. Takes stock of the containers, compose file, env files and backup
// jobs, shows the plan, and after the operator's yes and a working MySQL login writes
// zentrix.toml, the audit log, the manual-stop set, the cloud record and starts the
// daemon whose token endpoint the containers use.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "existing_site/backup_jobs.h"
#include "onboard/step_runner.h"
#include "onboard/wizard.h"
#include "services/detection.h"

namespace zentrix::onboard {

// The compose project's files as the engine labels its containers.
inline constexpr std::string_view kComposeFilesLabel = "com.docker.compose.project.config_files";

// The program's standard output; its trimmed standard error when it fails, or the start
// error's text.
[[nodiscard]] std::expected<std::string, std::string> run_capture(const std::string& program,
                                                                  const std::vector<std::string>& arguments);

// (time "HH:MM", the last job that moved it): 02:00 moved 30 minutes past every job
// closer than 30 minutes (around midnight too), at most once per job and once more.
[[nodiscard]] std::pair<std::string, std::optional<existing_site::ExistingBackupJob>> choose_backup_time(
    const std::vector<existing_site::ExistingBackupJob>& jobs);

struct ContainerScan {
  std::vector<services::ContainerInfo> containers;
  std::optional<std::string> compose_path;
};
// Adds the hospital containers of `docker ps -a` output ("name\timage\tstatus\tlabel")
// that the detection missed (image naming "zelv"), gives the listed ones the listing's
// status text, and takes the compose path from the
// first listed container whose label names an existing file.
void merge_docker_listing(ContainerScan& scan, std::string_view ps_output);

// A status text that begins with "Up", or the engine's state word "running" (what the
// detection reports when the listing did not give the status text).
[[nodiscard]] bool container_is_up(std::string_view status);

// The port of ZELV_TOKEN_ENDPOINT's "127.0.0.1:{port}" in the compose file's text.
[[nodiscard]] std::optional<std::uint16_t> token_endpoint_port(std::string_view compose_text);

// The scan's rows: compose file, container count and at most 16 containers.
[[nodiscard]] std::string container_rows_text(const ContainerScan& scan, bool colour);

[[nodiscard]] WizardOutcome write_values_to_cloud_record(const std::string& compose_path,
                                                         const std::string& hospital_code);
[[nodiscard]] WizardOutcome start_token_server();

struct TokenCheckPace {
  int attempts = 15;
  std::chrono::milliseconds pause{2000};
};
// Asks the daemon at `port` for a token as a service does, sending `api_key` when there is one.
[[nodiscard]] WizardOutcome check_token_server(std::uint16_t port, const std::string& api_key,
                                               const TokenCheckPace& pace = {});

// What the flow asks of the machine; the defaults are the real ones.
struct ConnectHost {
  std::function<std::expected<std::string, std::string>(const std::vector<std::string>&)> docker =
      [](const std::vector<std::string>& arguments) { return run_capture("docker", arguments); };
  std::function<Result<services::DetectionResult>()> detect = [] { return services::detect_existing_deployment(); };
  std::function<std::vector<existing_site::ExistingBackupJob>()> backup_jobs = [] {
    return existing_site::find_existing_backup_jobs();
  };
  std::function<WizardOutcome()> start_token_server = [] { return onboard::start_token_server(); };
  std::function<WizardOutcome(const config::DaemonConfig&)> check_token_server = [](const config::DaemonConfig& d) {
    return onboard::check_token_server(d.port, d.api_key);
  };
};

[[nodiscard]] WizardOutcome connect_existing_setup(const ConnectHost& host = {});

}  // namespace zentrix::onboard
