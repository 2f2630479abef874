#pragma once

// A list answer: each item by its record's own JSON writer, in the list's order.

#include <vector>

#include <nlohmann/json.hpp>

#include "gui_commands/contract.h"

namespace zentrix::gui_commands {

template <class T, class ToJson>
[[nodiscard]] Json json_array(const std::vector<T>& items, ToJson&& to_json) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace zentrix::gui_commands
