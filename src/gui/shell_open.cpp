#include "gui/shell_open.h"

#include <re2/re2.h>

namespace zentrix::gui {

bool shell_open_allowed(std::string_view target) {
  static const re2::RE2 kPattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // A line break would let a handler see a second argument; no address needs one.
  if (target.find_first_of("\r\n") != std::string_view::npos) return false;
  return re2::RE2::PartialMatch(target, kPattern);
}

}  // namespace zentrix::gui
