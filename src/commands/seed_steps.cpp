#include "commands/seed_steps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/mysql_access.h"
#include "base/log.h"
#include "clients/mysql_client.h"
#include "commands/logger.h"
#include "config/store.h"
#include "net/http_client.h"
#include "services/control.h"
#include "services/local_listener.h"

namespace zentrix::commands {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> seed_logger() {
  static auto l = log::get("seed");
  return l;
}

constexpr std::string_view kAuthTablePresent =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'zelv_auth' AND table_name = 'zelv_config'";

// Sleeps `pause`, but never past `deadline`.
void pause_until(Clock::duration pause, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now < deadline) std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
}

// Whether the auth service's table is there; an error when the server cannot be asked.
Result<bool> auth_table_present(const clients::MySqlOptions& pool) {
  auto conn = clients::MySqlConnection::connect(pool);
  if (!conn) return fail(conn.error());
  auto count = conn->query(kAuthTablePresent);
  return count && !count->rows.empty() && count->rows[0].as_u64(0).value_or(0) > 0;
}

// Waits until the auth service has created its configuration table, within the limit. A
// server that cannot be asked at all (nothing listening, the login refused) is not waited
// for: the seed that follows fails at once with that, as the command line's does.
void wait_for_auth_table(const SeedWaitLimits& limits) {
  const auto config = config::load_config();
  if (!config) return;
  const auto pool = backup::mysql_pool_from_config(*config);
  const auto deadline = Clock::now() + limits.table_wait;
  while (Clock::now() < deadline) {
    const auto present = auth_table_present(pool);
    if (!present) {
      logger()->warn("Setup: the database cannot be asked for zelv_auth.zelv_config: {}", present.error().to_string());
      return;
    }
    if (*present) return;
    pause_until(limits.table_pause, deadline);
  }
  logger()->warn("Setup: zelv_auth.zelv_config not created yet — seeding anyway");
}

net::HttpRequest init_request(std::string_view path, const InitAuthLimits& limits) {
  net::HttpRequest request;
  request.url = fmt::format("{}{}", kAuthInitBase, path);
  request.total_timeout = limits.request_timeout;
  // The service may think for a long time before its first byte; the request time-out
  // is the bound, not the stall check.
  request.low_speed_window = std::chrono::seconds(0);
  return request;
}

}  // namespace

std::int64_t total_roles(std::string_view status_body) {
  const auto doc = nlohmann::json::parse(status_body, nullptr, false);
  if (!doc.is_object()) return 0;
  const auto it = doc.find("totalRoles");
  if (it == doc.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

void log_seed_result(const Result<seed::SeedReport>& result) {
  if (!result) {
    logger()->warn("Setup: database/template seed skipped: {}", user_message(result.error()));
    return;
  }
  for (const auto& section : result->sections) {
    if (!section.errors.empty()) {
      logger()->warn("Setup: seed '{}' had {} issue(s): {}", section.name, section.errors.size(),
                     fmt::join(section.errors, "; "));
    } else {
      logger()->info("Setup: seed '{}' — {} created, {} skipped", section.name, section.created, section.skipped);
    }
  }
}

SeedStepResult seed_step_verdict(const seed::SeedReport& report) {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::string sections;
  for (const auto& section : report.sections) {
    done += section.created + section.skipped;
    failed += section.errors.size();
    if (section.errors.empty()) continue;
    sections += fmt::format("\n{}: {} failed, the first: {}", section.name, section.errors.size(), section.errors.front());
  }
  if (failed == 0) return std::string();
  if (done == 0) return std::unexpected(fmt::format("Nothing was seeded: all {} seed items failed.{}", failed, sections));
  return fmt::format("{} of {} seed items failed.{}", failed, failed + done, sections);
}

SeedStepResult setup_seed_database(const SeedWaitLimits& limits) {
  wait_for_auth_table(limits);
  const auto seeded = seed::seed_data(true, true);
  const auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  // In docker mode the auth service reads its table only at start.
  if (config->deployment_mode == config::DeploymentMode::Docker) {
    if (auto restarted = services::restart_managed_service(*config, catalog::row(catalog::kAuth).compose_key); !restarted) {
      logger()->warn("Setup: could not restart auth after seeding: {}", user_message(restarted.error()));
    }
  }
  log_seed_result(seeded);
  // A database that cannot be reached seeded nothing: the step fails with that, as the
  // seed routes and commands do, rather than answering success.
  if (!seeded) return std::unexpected(user_message(seeded.error()));
  return seed_step_verdict(*seeded);
}

StepResult setup_init_auth(const InitAuthLimits& limits) {
  auto fail_internal = [](std::string message) {
    return std::unexpected(user_message(AppError::internal(std::move(message))));
  };
  // Whatever holds the port while the service is down is neither asked nor believed: its
  // answer would make the step say done with nothing made.
  const auto foreign = [] { return services::foreign_service_listener("127.0.0.1", kAuthInitPort, catalog::kAuth); };
  const auto deadline = Clock::now() + limits.reachable_wait;
  std::int64_t roles = 0;
  for (;;) {
    if (auto other = foreign()) return std::unexpected(std::move(*other));
    auto status = net::http_request(init_request("/init1/status", limits));
    if (status && status->ok()) {
      roles = total_roles(status->body);
      break;
    }
    if (Clock::now() >= deadline) {
      return fail_internal(fmt::format(
          "zelv-auth did not become reachable on :{} — cannot initialize roles/root user", kAuthInitPort));
    }
    pause_until(limits.retry_pause, deadline);
  }

  std::string outcome;
  if (roles > 0) {
    seed_logger()->info("Auth init: {} roles already present — skipping /init1", roles);
    outcome = fmt::format("Already initialized ({} roles present)", roles);
  } else {
    if (auto other = foreign()) return std::unexpected(std::move(*other));
    auto init = net::http_request(init_request("/init1", limits));
    if (!init) return fail_internal(fmt::format("auth /init1 request failed: {}", init.error().message));
    if (!init->ok()) return fail_internal(fmt::format("auth /init1 returned an error: {}", init->body));
    // The answer may hold the root user's first password: only its size is logged.
    outcome = fmt::format("/init1 answered {} ({} bytes, not logged)", net::status_text(init->status),
                          init->body.size());
    seed_logger()->info("Auth init (/init1): {}", outcome);
  }
  logger()->info("Setup: auth roles/root user — {}", outcome);
  return {};
}

}  // namespace zentrix::commands
