#pragma once

// What the page may call of the window's own facilities ("plugin:{facility}|{operation}"):
// a fixed table of granted operations, each for the window labelled "main" and the
// program's own embedded page only. The program's own commands (names without the
// "plugin:" prefix) are not subject to it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentrix::gui {

inline constexpr std::string_view kPluginPrefix = "plugin:";

struct Grant {
  std::string_view operation;     // "plugin:window|inner_size"
  std::string_view window_glob;   // "main"
  bool local_origin_only = true;  // the embedded page, never a remote URL
};

// The granted operations, sorted by name; "plugin:dialog|open" is granted twice (by the
// dialog's default group and by its own open permission), which changes nothing.
[[nodiscard]] std::span<const Grant> granted_operations();

// The grant that allows `operation` from the window `window_label` whose content is
// local (or not); none when refused.
[[nodiscard]] std::optional<Grant> check_grant(std::string_view operation, std::string_view window_label,
                                               bool local_origin);

// "Command plugin:window|close not allowed by ACL".
[[nodiscard]] std::string acl_refusal(std::string_view operation);

// Glob match of a window label ("*" any run, "?" one character).
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace zentrix::gui
