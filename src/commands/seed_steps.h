#pragma once

// The two steps that prepare the services' data once they run: seeding (after the auth
// service has made its configuration table) and the auth service's first initialisation
// of its roles and root user.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "catalog/services.h"
#include "commands/setup_steps.h"
#include "seed/seed.h"

namespace zentrix::commands {

// How long the seeding step waits for zelv_auth.zelv_config, and how often it looks.
struct SeedWaitLimits {
  std::chrono::milliseconds table_wait{std::chrono::seconds(180)};
  std::chrono::milliseconds table_pause{std::chrono::seconds(5)};
};

// The auth service's initialisation interface is always asked on this machine at its
// fixed port, whatever the seeded configuration says.
inline constexpr std::string_view kAuthInitBase = "http://127.0.0.1:8080";
inline constexpr std::uint16_t kAuthInitPort = catalog::http_port(catalog::kAuth);

struct InitAuthLimits {
  // From the start of the step until the status request must have had a 2xx answer.
  std::chrono::milliseconds reachable_wait{std::chrono::seconds(180)};
  std::chrono::milliseconds retry_pause{std::chrono::seconds(3)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
};

// The seeding step's success: empty, or what failed while it went on ("3 of 57 seed
// items failed:" and a line per section with failures).
using SeedStepResult = std::expected<std::string, std::string>;

// Waits for the table, seeds the databases and templates, restarts the auth service in
// docker mode and logs each section. A seed where some items failed succeeds and says how
// many; one where every item failed (the auth table missing, say) fails, as does a
// database that cannot be reached ("Cannot connect to MySQL. Check database settings.").
[[nodiscard]] SeedStepResult setup_seed_database(const SeedWaitLimits& limits = {});

// The step's verdict on a seed report: success with no text when nothing failed, with the
// failures when some items were seeded, and the failures as the error when none was.
[[nodiscard]] SeedStepResult seed_step_verdict(const seed::SeedReport& report);
[[nodiscard]] StepResult setup_init_auth(const InitAuthLimits& limits = {});

// `totalRoles` of a status answer; 0 when the body is not a JSON object with an integer there.
[[nodiscard]] std::int64_t total_roles(std::string_view status_body);

// One line per section: its issues (warning) or its counts (info); a failed seed is one
// warning with the error's user text.
void log_seed_result(const Result<seed::SeedReport>& result);

}  // namespace zentrix::commands
