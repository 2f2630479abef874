#pragma once

// The terminal setup and the comparison with the cloud record, as the command line runs them.

namespace zentrix::cli {

// `explicit_start`: named on the command line (false: a bare start without a display).
[[nodiscard]] int run_setup_command(bool explicit_start, bool connect_only);
[[nodiscard]] int run_sync_command();

}  // namespace zentrix::cli
