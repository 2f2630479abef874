#pragma once

// The fixed configuration the window runs with: the product's identity, the one window
// and its settings, the page's security, the embedded page and the facilities the page
// may call. Built from constants; nothing reads or changes it at run time.

#include <cstdint>
#include <string_view>

#include "gui/assets.h"

namespace zentrix::gui {

inline constexpr std::string_view kMainWindowLabel = "main";
// The page's origin: the private scheme that serves the embedded assets.
inline constexpr std::string_view kPageScheme = "zentrix";
inline constexpr std::string_view kPageOrigin = "zentrix://localhost";
inline constexpr std::string_view kPageEntry = "zentrix://localhost/";

struct WindowSettings {
  std::string_view label = kMainWindowLabel;
  std::string_view title = "Zelv Zentrix";
  std::string_view url = "index.html";
  bool visible = false;  // shown by the set-up hook unless started minimized
  int width = 1280, height = 800;
  int min_width = 1024, min_height = 600;
  bool resizable = true;
  bool decorations = true;
  bool zoom_hotkeys = false;
  bool incognito = false;  // the page's storage persists between runs
};

struct AppContext {
  std::string_view product_name = "zelv-zentrix";
  std::string_view version = "0.12.11";
  std::string_view identifier = "com.zelvco.vx";
  std::string_view description = "Control center for Zelv hospital deployments";
  std::string_view authors = "Zelv Co.";
  // The package this build is delivered as.
  std::string_view bundle_type = "deb";
  WindowSettings window;
  // Only development builds load the page from a development server on this port.
  std::uint16_t dev_server_port = 4201;
  const AssetTable* assets = nullptr;
};

[[nodiscard]] AppContext build_app_context(const AssetTable& assets);

}  // namespace zentrix::gui
