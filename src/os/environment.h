#pragma once

// The environment handed to a child process.

#include <string>
#include <utility>
#include <vector>

namespace zentrix::os {

// This process's environment as "NAME=value" entries, without the `remove` names and with
// `set` added or replacing, in the original order followed by the new names.
[[nodiscard]] std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                                          const std::vector<std::string>& remove = {});

}  // namespace zentrix::os
