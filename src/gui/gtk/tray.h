#pragma once

// The tray icon (Ayatana AppIndicator, a StatusNotifierItem on the session bus): the
// daemon's health as the icon's mark and as the title, and a menu with the status line,
// "Open Dashboard" and "Quit". Such hosts offer no left click to the program, so "Open
// Dashboard" is also the item a host's middle or secondary click activates.

#include <functional>
#include <memory>

#include "error/app_error.h"
#include "gui/tray_icon.h"
#include "os/temp_dir.h"

namespace zentrix::gui::gtk {

class Tray {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Tray>> create(std::function<void()> on_open,
                                                            std::function<void()> on_quit);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Sets the picture, the title and the status line. Main thread.
  void apply(const TrayStatus& status);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrix::gui::gtk
