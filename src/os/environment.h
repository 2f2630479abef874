#pragma once

// This process's environment: reading a variable, finding a program on PATH, and the
// environment handed to a child process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrix::os {

// The variable's value when it is set (possibly empty); nullopt when it is not.
[[nodiscard]] std::optional<std::string> env_value(std::string_view name);

// The names of this process's variables that start with `prefix`, in the environment's order.
[[nodiscard]] std::vector<std::string> env_names_starting_with(std::string_view prefix);

// Removes the variable from this process's environment (and so from what its children
// inherit). Only while no other thread of the process runs: the C library's environment
// is not safe against a reader on another thread.
void env_remove(std::string_view name);

// The variable's value when it is set and not empty; `fallback` otherwise.
[[nodiscard]] std::string env_or(std::string_view name, std::string_view fallback = {});

// The first "<folder>/<name>" that is an executable regular file, for each folder of
// PATH in order; nullopt when there is none or `name` holds a folder separator.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name);

// A regular file (after following links) that this process may execute.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

// This process's environment as "NAME=value" entries, without the `remove` names and with
// `set` added or replacing, in the original order followed by the new names.
[[nodiscard]] std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                                          const std::vector<std::string>& remove = {});

}  // namespace zentrix::os
