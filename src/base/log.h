#pragma once

// Module-tagged logging. Every logger is named "zelv_zentrix::<module>"; the filter is
// a list of "target=level" directives (or a bare level), the longest matching target
// wins and targets that match nothing are off. ZENTRIX_LOG overrides the filter.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "error/app_error.h"

namespace zentrix::log {

inline constexpr std::string_view kDefaultFilter = "zelv_zentrix=info";

// The process has one logger, installed at most once by one of these two; a second install
// ends the process with the fatal status.
// Lines to standard error.
void init_console(std::string_view filter = kDefaultFilter);
// Lines appended to `file` (the daemon's log); the folder is created.
[[nodiscard]] Status init_file(const std::filesystem::path& file, std::string_view filter = kDefaultFilter);

// A console log line goes through the guard while one is set: the guard clears the
// terminal's live line (a spinner) before it calls `write_line`, and may draw the line
// again after. One owner at a time; a later set replaces an earlier one, and the owner
// clears it (before it goes away: a line being written holds the guard until done).
using ConsoleGuard = std::function<void(const std::function<void()>& write_line)>;
void set_console_guard(const void* owner, ConsoleGuard pass);
void clear_console_guard(const void* owner);

// The logger of one module ("" for the program's own target "zelv_zentrix"); cheap to call, usually kept in a function-local static.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// The level a filter gives a logger name (exposed for tests).
spdlog::level::level_enum level_for(std::string_view filter, std::string_view logger_name);

void flush_all();

}  // namespace zentrix::log
