#pragma once

// The page's bridge to the program.
//
// The window injects one script into its top frame at document start (only at the origin
// zentrix://localhost/). It defines, frozen and not writable:
//
//   window.__ZENTRIX__ = {
//     invoke(name: string, args?: object): Promise<any>
//       Runs the command `name` with `args` (default {}). The promise resolves with the
//       command's JSON result (null when it has none) and rejects with the command's error,
//       always one string: the command's own text, "Command plugin:… not allowed by ACL",
//       the dispatcher's texts for an unknown command or invalid arguments, or
//       "{op} is not available on this platform".
//       Names starting "plugin:" are the window's facilities ("plugin:dialog|open", …);
//       every other name is one of the program's commands.
//     listen(event: string, callback: (e: {event: string, id: number, payload: any}) => void):
//         () => void
//       Calls `callback` for each event of that name, in the order the program sent them
//       (replies and events of one command arrive in the order they were sent). Returns
//       the function that stops listening; calling it twice is harmless.
//   }
//
// Events the program sends: "jar-update-progress", "install-progress",
// "native-service-progress", "manual-infra-download-progress", "log-tail-{stream id}".
// The event's `payload` is the event's JSON value; `id` counts the window's events from 1.
//
// Window facilities and their arguments (answers in brackets):
//   plugin:app|name, version, identifier, shell_version, bundle_type  ["zelv-zentrix",
//       "0.12.11", "com.zelvco.vx", the WebKit version, "deb"]
//   plugin:dialog|open {options?: {title?, defaultPath?, directory?, multiple?,
//       filters?: [{name, extensions: [..]}]}}  [path | [paths] | null when cancelled]
//   plugin:dialog|save {options?: {title?, defaultPath?, filters?}}  [path | null]
//   plugin:dialog|message {message, title?, kind?: "info"|"warning"|"error"}  [null]
//   plugin:dialog|ask {message, title?}  [true for Yes]
//   plugin:dialog|confirm {message, title?}  [true for OK]
//   plugin:shell|open {path}  [null] — http(s), mailto: and tel: only; anything else fails
//   plugin:shell|execute {program}  — always fails "Scoped command {program} not found"
//   plugin:window|inner_size, outer_size  [{width, height}]; inner_position,
//       outer_position [{x, y}]; title [string]; scale_factor [number];
//       theme ["light"|"dark"]; is_visible, is_focused, is_maximized, is_minimized,
//       is_fullscreen, is_resizable, is_decorated, is_closable, is_minimizable,
//       is_maximizable, is_enabled, is_always_on_top [bool]; internal_toggle_maximize [null]
//   plugin:path|basename, dirname, extname {path}; is_absolute {path} [bool];
//       join {paths: [..]}; normalize {path}
//   plugin:event|emit {event, payload?}  — delivered back to the page's listeners
// Other granted facility operations fail with "{op} is not available on this platform".
//
// window.alert and window.confirm open native dialogs; links with target "_blank" and
// window.open with an http(s), mailto: or tel: address open in the desktop's default
// handler, never in the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zentrix::gui::gtk {

// The script injected at document start.
[[nodiscard]] std::string_view bridge_script();

// One answer to the page: a JSON value, or an error text.
struct BridgeAnswer {
  bool ok = true;
  std::string json;  // result (ok) — or the error text (not ok), plain
};

using BridgeReply = std::function<void(BridgeAnswer)>;

// A call the page made, once its name and arguments are read. The router answers every
// call exactly once, from any thread.
using BridgeRouter = std::function<void(std::string name, std::string args_json, BridgeReply reply)>;

}  // namespace zentrix::gui::gtk
