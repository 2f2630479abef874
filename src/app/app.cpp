#include "app/app.h"

#include <filesystem>
#include <system_error>

#include "api/handlers.h"
#include "app/daemon_jobs.h"
#include "backup/turn.h"
#include "base/log.h"
#include "config/store.h"
#include "daemon/daemon.h"
#include "daemon/runtime.h"
#include "os/file.h"

namespace zentrix::app {

int run_daemon_mode() {
  const auto base = config::base_dir();
  (void)os::create_dirs(base);
  if (!log::init_file(base / "daemon.log")) log::init_console();
  log::get("")->info("Starting zelv-zentrix in daemon mode");
  // Taking the backup turn (when no backup or restore runs elsewhere) settles the backups
  // whose run was cut off, e.g. by the stop of the daemon that ran them.
  { auto turn = backup::BackupTurn::take("start-up check"); }
  bool ran = false;
  {
    daemon::Runtime runtime;
    ran = daemon::run_daemon(runtime, daemon_jobs(), api::api_handlers());
    runtime.shutdown();
  }
  log::flush_all();
  return ran ? 0 : 1;
}

}  // namespace zentrix::app
