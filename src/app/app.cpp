#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "api/handlers.h"
#include "app/daemon_jobs.h"
#include "backup/turn.h"
#include "base/log.h"
#include "cli/output.h"
#include "config/store.h"
#include "daemon/daemon.h"
#include "daemon/runtime.h"
#include "os/file.h"
#include "os/paths.h"
#include "platform/boot_task.h"

namespace zentrix::app {

int run_daemon_mode() {
  const auto base = config::base_dir();
  (void)os::create_dirs(base);
  if (!log::init_file(base / "daemon.log")) log::init_console();
  log::get("")->info("Starting zelv-zentrix in daemon mode");
  // A unit of the former form is written anew, with the base folder it started this daemon with.
  if (os::is_root()) {
    if (const auto brought = platform::bring_boot_unit_to_current_form()) {
      if (*brought) log::get("")->info("{}", **brought);
      else log::get("")->warn("{}", brought->error());
    }
  }
  // Taking the backup turn (when no backup or restore runs elsewhere) settles the backups
  // whose run was cut off, e.g. by the stop of the daemon that ran them.
  { auto turn = backup::BackupTurn::take("start-up check"); }
  bool ran = false;
  {
    auto runtime = std::make_unique<daemon::Runtime>();
    const auto outcome = daemon::run_daemon(*runtime, daemon_jobs(), api::api_handlers());
    ran = outcome.has_value();
    // Logged to daemon.log; whoever started it by hand is told as well.
    if (!outcome) {
      const cli::Console console{std::cout, std::cerr, cli::stream_allows_colour(1), cli::stream_allows_colour(2)};
      (void)console.error_text(outcome.error());
    }
    if (!runtime->shutdown_within(daemon::kStopGrace)) {
      // A job or request still waits on something (a backup, a peer that does not
      // answer). Every file is written whole or not at all, and children die with the
      // process: it ends now rather than when the service manager kills it.
      log::get("daemon")->warn("Work still running {} s after the stop is abandoned",
                               daemon::kStopGrace.count());
      log::flush_all();
      std::_Exit(ran ? 0 : 1);
    }
  }
  log::flush_all();
  return ran ? 0 : 1;
}

}  // namespace zentrix::app
