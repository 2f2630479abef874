/*
 * Decides whether a stream takes colour and wraps text in the escape sequences for a style. paint
 * does the wrapping for a decision made beforehand, while styled looks at the terminal and
 * environment on each call.
 */
#include "onboard/style.h"

#include <fmt/format.h>

#include "os/environment.h"
#include "os/terminal.h"

namespace zentrix::onboard {

bool colour_allowed(bool is_terminal, const std::optional<std::string>& no_color,
                    const std::optional<std::string>& term) {
  if (!is_terminal) return false;
  // An empty NO_COLOR counts as unset, and a missing TERM doesn't forbid colour.
  if (no_color && !no_color->empty()) return false;
  return !(term && *term == "dumb");
}

bool stream_allows_colour(int fd) {
  return colour_allowed(os::is_terminal(fd), os::env_value("NO_COLOR"), os::env_value("TERM"));
}

std::string paint(std::string_view text, Style style, bool colour) {
  if (!colour) return std::string(text);
  std::string codes;
  // Joins the codes with semicolons: bold yellow gives "1;33".
  const auto add = [&](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (style.bold) add("1");
  if (style.dim) add("2");
  if (style.underline) add("4");
  switch (style.colour) {
    case Colour::none: break;
    case Colour::red: add("31"); break;
    case Colour::green: add("32"); break;
    case Colour::yellow: add("33"); break;
    case Colour::cyan: add("36"); break;
    case Colour::white: add("37"); break;
    case Colour::dark_grey: add("90"); break;
    case Colour::bright_blue: add("94"); break;
  }
  // A style with nothing set adds no sequences, not even the reset.
  if (codes.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

std::string styled(int fd, std::string_view text, Style style) {
  return paint(text, style, stream_allows_colour(fd));
}

}  // namespace zentrix::onboard
