#pragma once

// Helpers for the `*_to_json` writers of records.

#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_fwd.h"

namespace zentrix::base {

// An optional field is written as its value, or as null when it is absent (never left out).
template <class T>
[[nodiscard]] Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class T, class Convert>
[[nodiscard]] Json optional_json(const std::optional<T>& value, Convert&& convert) {
  return value ? Json(convert(*value)) : Json(nullptr);
}

}  // namespace zentrix::base
