#include "services/compose_run.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "clients/docker_client.h"
#include "base/utf8.h"
#include "config/setting_checks.h"
#include "os/subprocess.h"
#include "services/logger.h"

namespace zentrix::services {

namespace {

// A compose step stops, creates or starts a few containers.
constexpr std::chrono::minutes kComposeTimeout{5};
// Whether the compose plugin is there: it answers at once.
constexpr std::chrono::seconds kPluginProbeTimeout{30};

Result<os::CommandOutput> run(std::vector<std::string> argv, std::string description) {
  return run_docker_tool(std::move(argv), std::move(description), kComposeTimeout);
}

}  // namespace

Result<os::CommandOutput> run_docker_tool(std::vector<std::string> argv, std::string description,
                                          std::chrono::milliseconds timeout) {
  if (auto engine = clients::check_engine_socket(); !engine) return fail(engine.error());
  os::Command c;
  c.argv = std::move(argv);
  c.description = std::move(description);
  c.timeout = timeout;
  c.output_limit = 1 << 20;
  return os::run_command(c);
}

namespace {

// What a failed compose run said, in one line: its last line (a traceback or a long list of
// pulls ends with the reason), with the step it ran. The end of its whole output goes to the
// log.
std::string one_line_of(const std::vector<std::string>& argv, const std::string& output) {
  constexpr std::size_t kLoggedTail = 8000;
  constexpr std::size_t kSaidLine = 300;
  const std::string_view all = base::trim(output);
  if (all.empty()) return {};
  const std::string step = fmt::format("{}", fmt::join(argv.begin() + (argv.front() == "docker" ? 4 : 3), argv.end(), " "));
  const auto last_break = all.find_last_of('\n');
  std::string_view last = base::trim(last_break == std::string_view::npos ? all : all.substr(last_break + 1));
  // A character cut in two by the limit shows as one replacement mark.
  const std::string said = base::to_valid_utf8(last.substr(0, kSaidLine));
  if (last_break == std::string_view::npos) return fmt::format("{} (at `{}`)", said, step);
  logger()->warn("docker compose {} failed; the end of its output:\n{}", step,
                 all.size() > kLoggedTail ? all.substr(all.size() - kLoggedTail) : all);
  return fmt::format("{} (at `{}`; the end of its output is in the log)", said, step);
}

}  // namespace

Result<std::string> compose_output(const std::filesystem::path& compose_file, const std::vector<std::string>& arguments) {
  // docker runs what the file says with root's rights: asked again now, as a folder may have
  // changed hands or become a link since the save.
  if (auto checked = config::check_setting_in_use("docker_compose_path", compose_file.string()); !checked) {
    return fail(AppError::permission_denied(fmt::format("Refusing to run docker compose: {}", checked.error().message)));
  }
  // One tool per step: `docker compose` where the plugin answers, else `docker-compose`.
  // Never the other after one has failed part way: it would run the step again over what
  // the first left behind (the engine may still be at it), and say only its own reason.
  auto plugin = run_docker_tool({"docker", "compose", "version"}, "docker compose version", kPluginProbeTimeout);
  std::vector<std::string> argv = plugin && plugin->success() ? std::vector<std::string>{"docker", "compose"}
                                                              : std::vector<std::string>{"docker-compose"};
  argv.insert(argv.end(), {"-f", compose_file.string()});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto ran = run(argv, argv.front() == "docker" ? "docker compose" : "docker-compose");
  if (!ran) return fail(AppError::docker(fmt::format("Failed to run docker compose: {}", ran.error().message)));
  if (!ran->success()) {
    std::string why = one_line_of(argv, base::to_valid_utf8(ran->stderr_text));
    if (ran->timed_out) {
      why = "timed out";
    } else if (ran->signal != 0) {
      why = fmt::format("killed by signal {}", ran->signal);
    } else if (why.empty()) {
      why = fmt::format("exit code {}", ran->exit_code);
    }
    return fail(AppError::docker(fmt::format("docker compose failed: {}", why)));
  }
  return std::move(ran->stdout_text);
}

namespace {

std::filesystem::path containers_lock(const std::filesystem::path& compose_file) {
  return compose_file.string() + ".containers";
}

}  // namespace

Result<os::InterProcessLock> hold_compose_containers(const std::filesystem::path& compose_file) {
  return os::InterProcessLock::acquire(containers_lock(compose_file));
}

Result<std::optional<os::InterProcessLock>> try_hold_compose_containers(const std::filesystem::path& compose_file) {
  return os::InterProcessLock::try_acquire_path(containers_lock(compose_file).string() + ".lock");
}

std::optional<std::filesystem::path> compose_file_in_use(const config::ZentrixConfig& config) {
  std::error_code ec;
  if (config.deployment_mode != config::DeploymentMode::Docker || config.docker_compose_path.empty() ||
      !std::filesystem::exists(config.docker_compose_path, ec)) {
    return std::nullopt;
  }
  return std::filesystem::path(config.docker_compose_path);
}

Status run_docker_compose(const std::filesystem::path& compose_file, const std::vector<std::string>& arguments) {
  if (auto ran = compose_output(compose_file, arguments); !ran) return fail(ran.error());
  return {};
}

}  // namespace zentrix::services
