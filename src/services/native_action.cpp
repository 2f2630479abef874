/*
 * Turns the outcome of one service action into JSON; the ordered type keeps the keys as written.
 */
#include "services/native_action.h"

#include <nlohmann/json.hpp>

namespace zentrix::services {

nlohmann::ordered_json native_service_action_to_json(const NativeServiceAction& a) {
  return {{"service", a.service}, {"action", a.action}, {"success", a.success}, {"message", a.message}};
}

}  // namespace zentrix::services
