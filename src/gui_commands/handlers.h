#pragma once

// The handlers of the command table, one group per file. Each reads its arguments, calls
// one operation of a feature module and encodes its result (see contract.h).

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

// The answer of a row whose command this build does not have yet.
Outcome not_yet_available(Call& call);

}  // namespace zentrix::gui_commands
