#pragma once

// The log filter in force, from ZENTRIX_LOG and the program's own directive.

#include <string>
#include <string_view>
#include <vector>

namespace zentrix::log {

// ZENTRIX_LOG's directives with `builtin` added last, so that the program's own target
// keeps its level whatever the variable says for exactly that target. Directives that do
// not parse are left out and named in `skipped`.
[[nodiscard]] std::string compose_filter(std::string_view variable, std::string_view builtin,
                                         std::vector<std::string>& skipped);

}  // namespace zentrix::log
