#pragma once

// The docker-mode steps between the generated files and a running site (images, start,
// health check) and the two closing steps that serve both modes (backups, daemon).

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/services.h"
#include "commands/setup_steps.h"
#include "config/config.h"
#include "platform/boot_task.h"
#include "services/service_info.h"

namespace zentrix::commands {

struct SetupImage {
  std::string_view name;
  std::string_view tag;
};

// Every image with a setup tag, in the hospital record's module order, whatever modules
// the hospital has.
inline constexpr auto kSetupImages = [] {
  std::array<SetupImage, catalog::count_if([](const catalog::Service& s) { return !s.image_tag.empty(); })> images{};
  std::size_t n = 0;
  for (const auto i : catalog::kModuleOrder) {
    const auto& s = catalog::kServices[i];
    if (!s.image_tag.empty()) images[n++] = {s.image, s.image_tag};
  }
  return images;
}();

// What `docker login` receives: the registry path up to its first "/".
[[nodiscard]] std::string registry_host(std::string_view registry_path);

[[nodiscard]] StepResult setup_pull_images();

// The settle times of the start step and the health check.
struct SetupWaits {
  std::chrono::milliseconds after_start{5000};
  std::chrono::milliseconds before_health_check{10000};
};

// A compose run that fails with more than one line of output answers its last line and
// keeps the whole output in this file of the base folder, which it names.
inline constexpr std::string_view kComposeOutputFile = "compose-up.log";

[[nodiscard]] StepResult setup_start_services(const SetupWaits& waits = {});
// Success carries the line naming the hospital's services that do not run (empty when all
// do), shown under the step's verdict.
using HealthStepResult = std::expected<std::string, std::string>;
[[nodiscard]] HealthStepResult setup_health_check(const SetupWaits& waits = {});

struct HealthVerdict {
  HealthStepResult result;
  std::size_t running = 0;
  std::size_t total = 0;
  // The hospital's services that do not run, each with its state: "PACS (stopped)".
  std::vector<std::string> stopped;
};
// The infra rows (the database, the file server, as host rows or as containers) are not the
// hospital's services: the check passes only when at least one of those runs. `expected`
// names services that should be listed (the compose file's); one that is not counts as
// not running ("not created"). The texts name the mode's remedy.
[[nodiscard]] HealthVerdict health_check_verdict(const std::vector<services::ServiceInfo>& rows,
                                                 config::DeploymentMode mode, const std::filesystem::path& logs_dir,
                                                 const std::vector<std::string>& expected = {});

[[nodiscard]] StepResult setup_configure_backups();
[[nodiscard]] StepResult setup_install_daemon(const platform::BootHost& host = platform::current_boot_host());

}  // namespace zentrix::commands
