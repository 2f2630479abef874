#pragma once

// Styled text fragments of the terminal: the setup wizard and every command's output.
// Escape sequences are printed only when the stream is a terminal, NO_COLOR is unset or
// empty and TERM is not "dumb"; otherwise the text is printed plain.

#include <optional>
#include <string>
#include <string_view>

namespace zentrix::onboard {

enum class Colour { none, green, red, cyan, yellow, dark_grey, white, bright_blue };

struct Style {
  Colour colour = Colour::none;
  bool bold = false;
  bool dim = false;
  bool underline = false;
};

inline constexpr Style plain{};
inline constexpr Style green{Colour::green};
inline constexpr Style red{Colour::red};
inline constexpr Style cyan{Colour::cyan};
inline constexpr Style yellow{Colour::yellow};
inline constexpr Style white{Colour::white};
inline constexpr Style dark_grey{Colour::dark_grey};
inline constexpr Style dimmed{Colour::none, false, true};
inline constexpr Style bold{Colour::none, true};
inline constexpr Style bold_green{Colour::green, true};
inline constexpr Style bold_red{Colour::red, true};
inline constexpr Style bold_cyan{Colour::cyan, true};

// The decision itself, the facts passed in.
[[nodiscard]] bool colour_allowed(bool is_terminal, const std::optional<std::string>& no_color,
                                  const std::optional<std::string>& term);

// The decision for a stream of this process (1 standard output, 2 standard error).
[[nodiscard]] bool stream_allows_colour(int fd);

[[nodiscard]] std::string paint(std::string_view text, Style style, bool colour);

// `text` styled for the stream `fd`.
[[nodiscard]] std::string styled(int fd, std::string_view text, Style style);

}  // namespace zentrix::onboard
