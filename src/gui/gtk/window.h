#pragma once

// The one window: a GTK window holding the WebKit view of the embedded page, served under
// zentrix://localhost/ with a profile of its own. Closing it hides it. The page reaches
// the program only through the bridge (bridge.h), and only from that origin.

#include <filesystem>
#include <memory>
#include <string>

#include "gui/context.h"
#include "gui/gtk/bridge.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zentrix::gui::gtk {

struct WindowOptions {
  const AppContext* context = nullptr;
  // Local storage, cookies and cache; created owner-only.
  std::filesystem::path profile_dir;
  // The program's commands (names without "plugin:").
  BridgeRouter commands;
  // A WebDriver session may take the view (see gui/automation.h).
  bool automation = false;
};

class MainWindow {
 public:
  // Creates the window hidden and starts loading the page. Call on the main thread.
  static std::unique_ptr<MainWindow> create(WindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows, restores and focuses the window.
  void show();
  void hide();
  [[nodiscard]] bool visible() const;

  // Sends an event to the page; from any thread, delivered in the order sent.
  void emit(std::string event, std::string payload_json);

  [[nodiscard]] GtkWindow* window() const;
  [[nodiscard]] WebKitWebView* view() const;

  struct Impl;

 private:
  explicit MainWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrix::gui::gtk
