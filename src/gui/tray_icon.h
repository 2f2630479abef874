#pragma once

// The tray's picture and texts: the product's mark with a round status mark painted over
// its lower right corner (grey while the first health check is pending, green when the
// daemon answers, red when it does not).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zentrix::gui {

inline constexpr int kTrayIconSize = 32;
// 32 x 32 pixels, 4 bytes each (red, green, blue, alpha), rows from the top.
using TrayImage = std::array<unsigned char, kTrayIconSize * kTrayIconSize * 4>;

// The base PNG painted under the mark.
[[nodiscard]] std::span<const unsigned char> tray_base_png();

// The base image with the status mark: a disc of radius 6 around (24, 24) in the colour,
// in a white ring out to radius 7.75. A base image that does not decode leaves the rest
// transparent.
[[nodiscard]] TrayImage render_tray_icon(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

struct TrayStatus {
  std::uint8_t red = 0, green = 0, blue = 0;
  std::string tooltip;
  std::string menu_line;
};

[[nodiscard]] TrayStatus tray_status_checking();
[[nodiscard]] TrayStatus tray_status_down();
[[nodiscard]] TrayStatus tray_status_up(std::string_view version);

}  // namespace zentrix::gui
