// The network panel: whether the internet and Google Cloud answer, and the line's speed.
// A probe that gets no answer is part of the result, not an error.

#include <nlohmann/json.hpp>

#include "gui_commands/handlers.h"
#include "network/network_check.h"

namespace zentrix::gui_commands {

namespace {

template <class T, class ToJson>
Outcome user_result(const Result<T>& result, ToJson&& to_json) {
  if (!result) return user_error(result.error());
  return encode(to_json(*result));
}

}  // namespace

Outcome check_network(Call&) {
  return user_result(network::check_connectivity(), network::network_status_to_json);
}

Outcome run_speed_test(Call&) {
  return user_result(network::measure_internet_speed(), network::speed_test_result_to_json);
}

}  // namespace zentrix::gui_commands
