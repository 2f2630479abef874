// Whether this GUI runs with the rights the service and boot-task commands need.

#include "gui_commands/handlers.h"
#include "platform/boot_task.h"

namespace zentrix::gui_commands {

Outcome is_elevated(Call&) { return encode(Json(platform::process_is_elevated())); }

}  // namespace zentrix::gui_commands
