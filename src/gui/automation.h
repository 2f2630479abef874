#pragma once

// Whether a W3C WebDriver (WebKitWebDriver) may drive the window. The driver starts the
// program with WEBKIT_INSPECTOR_SERVER naming the address it connects to; the window is
// then "controlled by automation" and takes the driver's commands. Only a run that asks
// for it with ZENTRIX_GUI_AUTOMATION=1 and whose inspector address is on this machine
// opens that door: anyone who can reach the address can drive the window.
//
// WebKit itself opens an inspector on whatever address WEBKIT_INSPECTOR_SERVER or
// WEBKIT_INSPECTOR_HTTP_SERVER names, whatever this program decides; whoever reaches it
// runs script in the page and so every command of the window. The window therefore takes
// those variables out of its environment before WebKit starts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::gui {

// `flag` is ZENTRIX_GUI_AUTOMATION, `inspector_server` WEBKIT_INSPECTOR_SERVER (absent:
// nullopt). True only for the flag "1" and an inspector address "host:port" whose host
// is a loopback address (127.0.0.0/8, or [::1]) and whose port is 1 to 65535.
[[nodiscard]] bool automation_allowed(std::optional<std::string_view> flag,
                                      std::optional<std::string_view> inspector_server);

// The same decision over this process's environment; logs why when the flag asks for
// automation and the address does not allow it.
[[nodiscard]] bool automation_requested();

// Of the set variables `names` that start with WEBKIT_INSPECTOR_, those to remove: every
// one, except WEBKIT_INSPECTOR_SERVER when automation is allowed (automation_allowed has
// then found it names a loopback address), which the driver connects through.
[[nodiscard]] std::vector<std::string> inspector_variables_to_remove(std::span<const std::string> names,
                                                                     bool automation);

// Removes those variables from this process's environment, so that neither WebKit nor a
// child process sees them. Before WebKit starts and while the process has one thread.
void close_inspector(bool automation);

}  // namespace zentrix::gui
