#pragma once

// The terminal setup, the cloud comparison and the hospital key check that `status`
// uses belong to the setup wizard. Until it is part of this build, these stand in for
// its entry points: the two runs say so and fail, the key check reads the key itself.

#include <expected>
#include <string>

namespace zentrix::cli {

// `explicit_start`: named on the command line (false: a bare start without a display).
[[nodiscard]] int run_setup_command(bool explicit_start, bool connect_only);
[[nodiscard]] int run_sync_command();

// Fails with the reason when a hospital key is expected and cannot be read.
[[nodiscard]] std::expected<void, std::string> check_hospital_key();

}  // namespace zentrix::cli
