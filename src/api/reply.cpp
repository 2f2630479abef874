/*
 * Picks the reply for an outcome: refusals of one error kind get their own 4xx text, other
 * failures go to app_error_reply.
 */
#include "api/reply.h"

namespace zentrix::api {

ApiResponse ok_reply(const Status& status) {
  if (!status) return daemon::app_error_reply(status.error());
  return sorted_reply({{"ok", true}});
}

ApiResponse refused_body_reply(const AppError& error) {
  if (error.kind != ErrorKind::Validation) return daemon::app_error_reply(error);
  return daemon::text_reply(422, error.to_string());
}

ApiResponse refused_access_reply(const AppError& error) {
  if (error.kind != ErrorKind::PermissionDenied) return daemon::app_error_reply(error);
  return daemon::text_reply(403, user_message(error));
}

// The parameter type does the sorting: nlohmann::json keeps object keys ordered, so the order is
// fixed before the conversion.
ApiResponse sorted_reply(const nlohmann::json& value) { return daemon::json_reply(base::Json(value)); }

}  // namespace zentrix::api
