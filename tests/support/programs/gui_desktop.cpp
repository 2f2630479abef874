// A desktop session (support/desktop_session.h) as a process of its own, for tests that
// drive the built program from outside a test binary (the page's end-to-end test): an
// Xvfb display, a session bus and a tray watcher on it. It prints one JSON line
//   {"display": ":N", "bus": "unix:path=…"}
// and then answers each line read on standard input with one line:
//   title            the registered tray item's title, as a JSON string ("" when none)
//   menu             its menu entries: [{"label": …, "enabled": …}, …]
//   click LABEL      true when the entry with that label was clicked, as a tray host does
//   registrations    how many times an item has registered
// It ends at the end of its input, and the display and the bus end with it. Exit 1 when
// the display or the bus cannot be started.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_session.h"

namespace {

using Json = nlohmann::json;

Json answer(const zentrix::test::StatusNotifierWatcher& watcher, const std::string& line) {
  if (line == "title") return watcher.title();
  if (line == "registrations") return watcher.registrations();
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
  print({{"display", *display}, {"bus", bus.address()}});
  std::string line;
  while (std::getline(std::cin, line)) print(answer(watcher, line));
  return 0;
}
