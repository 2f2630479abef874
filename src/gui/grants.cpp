/*
 * Answers whether the page may call a facility, from a table fixed at compile time. A call's
 * operation name is looked up by binary search, then the window's label and the origin of its
 * content are tested against each row of that name. The first row that passes is the grant; with
 * none, the call is refused. There is no mutable state, so a new permission means a new row in its
 * sorted place.
 */
#include "gui/grants.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zentrix::gui {

namespace {

constexpr std::string_view kMain = "main";

// The prefix is joined to the name by literal concatenation, so the argument must be a string
// literal. The last field is true in every row, which means content that is not local is granted
// nothing.
#define ZX_GRANT(op) Grant{"plugin:" op, kMain, true}
// Sorted by operation name: the lookup is a binary search.
constexpr std::array kGrants{
    ZX_GRANT("app|bundle_type"), ZX_GRANT("app|identifier"), ZX_GRANT("app|name"),
    ZX_GRANT("app|register_listener"), ZX_GRANT("app|remove_listener"), ZX_GRANT("app|shell_version"),
    ZX_GRANT("app|version"),
    ZX_GRANT("dialog|ask"), ZX_GRANT("dialog|confirm"), ZX_GRANT("dialog|message"), ZX_GRANT("dialog|open"),
    ZX_GRANT("dialog|open"), ZX_GRANT("dialog|save"),
    ZX_GRANT("event|emit"), ZX_GRANT("event|emit_to"), ZX_GRANT("event|listen"), ZX_GRANT("event|unlisten"),
    ZX_GRANT("image|from_bytes"), ZX_GRANT("image|from_path"), ZX_GRANT("image|new"), ZX_GRANT("image|rgba"),
    ZX_GRANT("image|size"),
    ZX_GRANT("menu|append"), ZX_GRANT("menu|create_default"), ZX_GRANT("menu|get"), ZX_GRANT("menu|insert"),
    ZX_GRANT("menu|is_checked"), ZX_GRANT("menu|is_enabled"), ZX_GRANT("menu|items"), ZX_GRANT("menu|new"),
    ZX_GRANT("menu|popup"), ZX_GRANT("menu|prepend"), ZX_GRANT("menu|remove"), ZX_GRANT("menu|remove_at"),
    ZX_GRANT("menu|set_accelerator"), ZX_GRANT("menu|set_as_app_menu"), ZX_GRANT("menu|set_as_help_menu_for_nsapp"),
    ZX_GRANT("menu|set_as_window_menu"), ZX_GRANT("menu|set_as_windows_menu_for_nsapp"),
    ZX_GRANT("menu|set_checked"), ZX_GRANT("menu|set_enabled"), ZX_GRANT("menu|set_icon"),
    ZX_GRANT("menu|set_text"), ZX_GRANT("menu|text"),
    ZX_GRANT("path|basename"), ZX_GRANT("path|dirname"), ZX_GRANT("path|extname"), ZX_GRANT("path|is_absolute"),
    ZX_GRANT("path|join"), ZX_GRANT("path|normalize"), ZX_GRANT("path|resolve"),
    ZX_GRANT("path|resolve_directory"),
    ZX_GRANT("resources|close"),
    ZX_GRANT("shell|execute"), ZX_GRANT("shell|open"),
    ZX_GRANT("tray|get_by_id"), ZX_GRANT("tray|new"), ZX_GRANT("tray|remove_by_id"), ZX_GRANT("tray|set_icon"),
    ZX_GRANT("tray|set_icon_as_template"), ZX_GRANT("tray|set_menu"), ZX_GRANT("tray|set_show_menu_on_left_click"),
    ZX_GRANT("tray|set_temp_dir_path"), ZX_GRANT("tray|set_title"), ZX_GRANT("tray|set_tooltip"),
    ZX_GRANT("tray|set_visible"),
    ZX_GRANT("webview|get_all_webviews"), ZX_GRANT("webview|internal_toggle_devtools"),
    ZX_GRANT("webview|webview_position"), ZX_GRANT("webview|webview_size"),
    ZX_GRANT("window|available_monitors"), ZX_GRANT("window|current_monitor"), ZX_GRANT("window|cursor_position"),
    ZX_GRANT("window|get_all_windows"), ZX_GRANT("window|inner_position"), ZX_GRANT("window|inner_size"),
    ZX_GRANT("window|internal_toggle_maximize"), ZX_GRANT("window|is_always_on_top"),
    ZX_GRANT("window|is_closable"), ZX_GRANT("window|is_decorated"), ZX_GRANT("window|is_enabled"),
    ZX_GRANT("window|is_focused"), ZX_GRANT("window|is_fullscreen"), ZX_GRANT("window|is_maximizable"),
    ZX_GRANT("window|is_maximized"), ZX_GRANT("window|is_minimizable"), ZX_GRANT("window|is_minimized"),
    ZX_GRANT("window|is_resizable"), ZX_GRANT("window|is_visible"), ZX_GRANT("window|monitor_from_point"),
    ZX_GRANT("window|outer_position"), ZX_GRANT("window|outer_size"), ZX_GRANT("window|primary_monitor"),
    ZX_GRANT("window|scale_factor"), ZX_GRANT("window|theme"), ZX_GRANT("window|title"),
};
#undef ZX_GRANT

// Adding or removing a row breaks the build until this count is changed with it.
static_assert(kGrants.size() == 96, "95 operations, dialog|open granted twice");
// equal_range needs this order, and a row out of place could make a granted operation look
// refused. Equal neighbours pass the check, so the doubled row may stay.
static_assert(std::is_sorted(kGrants.begin(), kGrants.end(),
                             [](const Grant& a, const Grant& b) { return a.operation < b.operation; }));

}  // namespace

// The view covers static storage and stays valid; it holds the doubled row too.
std::span<const Grant> granted_operations() { return kGrants; }

// Walks both strings once and goes back only to the latest star. With "m*n" and "main", the star
// first takes nothing, then "a", then "ai", after which "n" matches and both strings end together.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star is and where its run begins; the run starts out empty.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more character, and the pattern resumes right after the
      // star.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match an empty run, so "main*" accepts "main", while "main?" still lacks a
  // character and fails.
  return p == pattern.size();
}

std::optional<Grant> check_grant(std::string_view operation, std::string_view window_label, bool local_origin) {
  // The comparison reads the operation alone, so the probe's other fields do not matter. The name
  // must carry its "plugin:" prefix, as the rows do; an unknown name gives an empty range and so
  // no grant.
  auto [first, last] = std::equal_range(kGrants.begin(), kGrants.end(), Grant{operation, {}, true},
                                        [](const Grant& a, const Grant& b) { return a.operation < b.operation; });
  for (auto it = first; it != last; ++it) {
    if (glob_matches(it->window_glob, window_label) && (local_origin || !it->local_origin_only)) return *it;
  }
  return std::nullopt;
}

std::string acl_refusal(std::string_view operation) {
  return fmt::format("Command {} not allowed by ACL", operation);
}

}  // namespace zentrix::gui
