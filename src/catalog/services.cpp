/*
 * Builds the native services' names at compile time; callers get a view of static storage.
 */
#include "catalog/services.h"

namespace zentrix::catalog {

namespace {

constexpr auto kNativeNames = [] {
  std::array<std::string_view, count_if(is_native)> names{};
  std::size_t i = 0;
  // The predicate that sized the array also fills it: 14 names.
  for (const auto& service : kServices) {
    if (is_native(service)) names[i++] = service.name;
  }
  return names;
}();

}  // namespace

std::span<const std::string_view> native_service_names() { return kNativeNames; }

}  // namespace zentrix::catalog
