#pragma once

// A desktop for GUI tests: an Xvfb display of the test program's own (found through
// -displayfd, so no display number is guessed), a session bus of its own at
// unix:path=… (an abstract socket would be hidden by a network namespace), and a
// StatusNotifierWatcher on that bus that records the tray items which register, reads
// their title and menu and clicks menu items as a desktop's tray would.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"

namespace zentrix::test {

// The display of this test program, started on first use; empty when Xvfb is missing
// (tests skip then, or fail in CI).
std::optional<std::string> xvfb_display();

// The program that opens the window on the bridge's test page (programs/gui_page_driver).
std::filesystem::path gui_page_driver();

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  [[nodiscard]] bool started() const { return started_; }
  // "unix:path=/tmp/…/bus"
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::optional<ChildProcess> daemon_;
  std::string address_;
  bool started_ = false;
};

// A user's desktop session for the program under `dir`: its folders (run, data, config,
// home, base; the runtime folder owner-only), created here, and the environment that
// points the program at them, the display and the bus.
EnvList desktop_session_env(const std::filesystem::path& dir, const std::string& display, const SessionBus& bus);

struct TrayMenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
};

class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& bus_address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  [[nodiscard]] bool owned() const;
  // Waits until an item has registered.
  bool wait_item(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many times an item has registered (a new process's tray counts again).
  [[nodiscard]] int registrations() const;
  // The registered item's Title and IconName; empty when it cannot be read.
  [[nodiscard]] std::string title() const;
  [[nodiscard]] std::string icon_name() const;
  // The item's top-level menu entries, in order.
  [[nodiscard]] std::vector<TrayMenuItem> menu() const;
  // Waits up to `wait` until the menu is exported and holds the entry with that label,
  // enabled, then sends it "clicked", as a tray host does; true once the program took it.
  bool click(const std::string& label, std::chrono::milliseconds wait = std::chrono::seconds(150)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrix::test
