#pragma once

// The handlers of the command table, one group per file. Each reads its arguments, calls
// one operation of a feature module and encodes its result (see contract.h).

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

// The answer of a row whose command this build does not have yet.
Outcome not_yet_available(Call& call);

// system.cpp: services, memory plan, processes, host summary.
Outcome get_system_info(Call& call);
Outcome list_zelv_processes(Call& call);
Outcome kill_process_by_pid(Call& call);
Outcome get_performance_plan(Call& call);
Outcome save_performance_config(Call& call);
Outcome get_services(Call& call);

// backup.cpp: backups now and restores.
Outcome start_backup(Call& call);
Outcome restore_backup(Call& call);
Outcome restore_pitr(Call& call);

// daemon_service.cpp: the daemon's boot task and status.
Outcome get_daemon_status(Call& call);
Outcome install_daemon_service(Call& call);
Outcome uninstall_daemon_service(Call& call);
Outcome start_daemon(Call& call);
Outcome stop_daemon(Call& call);
Outcome restart_daemon(Call& call);

}  // namespace zentrix::gui_commands
