#pragma once

// The API's route handlers built on the program's modules, by the name of the route
// table, for the daemon frame to serve.

#include "daemon/routes.h"

namespace zentrix::api {

[[nodiscard]] daemon::RouteHandlers api_handlers();

}  // namespace zentrix::api
