// A desktop session (support/desktop_session.h) as a process of its own, for tests that
// drive the built program from outside a test binary (the page's end-to-end test): an
// Xvfb display, a session bus and a tray watcher on it. It prints one JSON line
//   {"display": ":N", "bus": "unix:path=…"}
// and then answers each line read on standard input with one line:
//   title            the registered tray item's title, as a JSON string ("" when none)
//   menu             its menu entries: [{"label": …, "enabled": …}, …]
//   click LABEL      true when the entry with that label was clicked, as a tray host does
//   window TITLE     the map state of the top-level window whose title starts with TITLE:
//                    "viewable", "unmapped" (hidden) or "" when there is none
//   close TITLE      asks that window to close, as a window manager's close button does
//                    (WM_DELETE_WINDOW); true when the window was found
// It ends at the end of its input, and the display and the bus end with it. Exit 1 when
// the display or the bus cannot be started.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_session.h"

// Last: Xlib's macros (Status, None, True...) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

using Json = nlohmann::json;

// A window's title as the toolkit sets it (_NET_WM_NAME, UTF-8); empty when it has none.
std::string title_of(Display* x, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) title.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return title;
}

// The top-level window whose title starts with `title` (no window manager reparents
// them here), or 0.
Window find_window(Display* x, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    if (title_of(x, children[i]).starts_with(title)) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

Json window_request(Display* x, const std::string& verb, const std::string& title) {
  const Window window = find_window(x, title);
  if (verb == "window") {
    XWindowAttributes attributes{};
    if (window == 0 || XGetWindowAttributes(x, window, &attributes) == 0) return "";
    return attributes.map_state == IsViewable ? "viewable" : "unmapped";
  }
  if (window == 0) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
  XFlush(x);
  return sent;
}

Json answer(const zentrix::test::StatusNotifierWatcher& watcher, Display* x, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  if ((verb == "window" || verb == "close") && space != std::string::npos) return window_request(x, verb, line.substr(space + 1));
  if (line == "title") return watcher.title();
  if (line == "menu") {
    Json items = Json::array();
    for (const auto& item : watcher.menu()) items.push_back({{"label", item.label}, {"enabled", item.enabled}});
    return items;
  }
  if (line.starts_with("click ")) return watcher.click(line.substr(6));
  return {{"error", "unknown request: " + line}};
}

void print(const Json& value) {
  std::printf("%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  const auto display = zentrix::test::xvfb_display();
  zentrix::test::SessionBus bus;
  if (!display || !bus.started()) {
    std::fprintf(stderr, "gui_desktop: %s\n", display ? "dbus-daemon did not start" : "Xvfb did not start");
    return 1;
  }
  zentrix::test::StatusNotifierWatcher watcher(bus.address());
  if (!watcher.owned()) {
    std::fprintf(stderr, "gui_desktop: the tray watcher's name could not be owned\n");
    return 1;
  }
  Display* x = XOpenDisplay(display->c_str());
  if (x == nullptr) {
    std::fprintf(stderr, "gui_desktop: cannot open the display %s\n", display->c_str());
    return 1;
  }
  print({{"display", *display}, {"bus", bus.address()}});
  std::string line;
  while (std::getline(std::cin, line)) print(answer(watcher, x, line));
  XCloseDisplay(x);
  return 0;
}
