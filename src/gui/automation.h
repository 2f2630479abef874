#pragma once

// Whether a W3C WebDriver (WebKitWebDriver) may drive the window. The driver starts the
// program with WEBKIT_INSPECTOR_SERVER naming the address it connects to; the window is
// then "controlled by automation" and takes the driver's commands. Only a run that asks
// for it with ZENTRIX_GUI_AUTOMATION=1 and whose inspector address is on this machine
// opens that door: anyone who can reach the address can drive the window.

#include <optional>
#include <string_view>

namespace zentrix::gui {

// `flag` is ZENTRIX_GUI_AUTOMATION, `inspector_server` WEBKIT_INSPECTOR_SERVER (absent:
// nullopt). True only for the flag "1" and an inspector address "host:port" whose host
// is a loopback address (127.0.0.0/8, or [::1]) and whose port is 1 to 65535.
[[nodiscard]] bool automation_allowed(std::optional<std::string_view> flag,
                                      std::optional<std::string_view> inspector_server);

// The same decision over this process's environment; logs why when the flag asks for
// automation and the address does not allow it.
[[nodiscard]] bool automation_requested();

}  // namespace zentrix::gui
