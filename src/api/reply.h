#pragma once

// How the handlers turn an operation's outcome into a reply: a value as its JSON, no
// value as {"ok": true}, a failure as 500 with the error's user-facing text.

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "config/config.h"
#include "daemon/api.h"
#include "error/app_error.h"

namespace zentrix::api {

using daemon::ApiRequest;
using daemon::ApiResponse;
using daemon::DaemonApiState;

template <class T, class ToJson>
ApiResponse value_reply(const Result<T>& result, ToJson&& to_json) {
  if (!result) return daemon::app_error_reply(result.error());
  return daemon::json_reply(to_json(*result));
}

template <class T, class ToJson>
base::Json list_json(const std::vector<T>& rows, ToJson&& to_json) {
  base::Json out = base::Json::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

[[nodiscard]] ApiResponse ok_reply(const Status& status);

// A body that the settings check refused (Validation, naming the key) is the request's
// fault: 422 with the check's text alone ("Validation failed: ..."; the body did read).
// Any other failure of the save is the server's (500).
[[nodiscard]] ApiResponse refused_body_reply(const AppError& error);
// A path the program refuses to read for the client (PermissionDenied) is 403; any
// other failure is the server's (500).
[[nodiscard]] ApiResponse refused_access_reply(const AppError& error);

template <class T, class ToJson>
ApiResponse access_value_reply(const Result<T>& result, ToJson&& to_json) {
  if (!result) return refused_access_reply(result.error());
  return daemon::json_reply(to_json(*result));
}

template <class T, class ToJson>
ApiResponse saved_value_reply(const Result<T>& result, ToJson&& to_json) {
  if (!result) return refused_body_reply(result.error());
  return daemon::json_reply(to_json(*result));
}

// A reply built in place: its keys in byte-wise order, like every such reply of the API.
[[nodiscard]] ApiResponse sorted_reply(const nlohmann::json& value);

}  // namespace zentrix::api
