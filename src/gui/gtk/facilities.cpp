/*
 * Answers the page's calls to the window's own facilities. run_facility splits a name such as
 * "plugin:dialog|open" into facility and op, turns the argument text into a JSON object and walks
 * a chain of tests; the branch that matches replies and returns, and whatever falls through gets
 * the error at the end. Dialogs reply later from a callback, which therefore holds its own copy of
 * the reply; the other facilities reply before the function returns. Nothing here is stored
 * between calls.
 */
#include "gui/gtk/facilities.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/grants.h"
#include "gui/gtk/dialogs.h"
#include "gui/shell_open.h"

namespace zentrix::gui::gtk {

namespace {

using nlohmann::json;

// A missing key and a value of another type both come back as an empty string, so callers cannot
// tell them from an empty text.
std::string text_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Invalid UTF-8, which a Linux file name may contain, would make dump() throw; with the replace
// handler it becomes U+FFFD instead.
BridgeAnswer ok_answer(const json& value) { return {true, value.dump(-1, ' ', false, json::error_handler_t::replace)}; }
BridgeAnswer error_answer(std::string text) { return {false, std::move(text)}; }

FileDialogOptions file_options(const json& args, bool save) {
  FileDialogOptions options;
  options.save = save;
  // The options may sit under "options" or directly in the arguments. The contains() test must
  // come first, since operator[] on a const object may not be asked for a missing key.
  const json o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  options.title = text_arg(o, "title");
  options.default_path = text_arg(o, "defaultPath");
  options.directory = o.value("directory", false);
  options.multiple = o.value("multiple", false);
  if (const auto it = o.find("filters"); it != o.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      FileFilter filter{text_arg(f, "name"), {}};
      if (const auto e = f.find("extensions"); e != f.end() && e->is_array()) {
        for (const auto& ext : *e) {
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
        }
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

MessageKind kind_of(const std::string& text) {
  if (text == "warning") return MessageKind::warning;
  if (text == "error") return MessageKind::error;
  return MessageKind::info;
}

// Answers a query through `value` and sets `known` to false for a name it does not have. Sizes and
// positions are multiplied by the scale factor: GTK's 800x600 at scale 2 is answered as 1600x1200.
std::string window_state_answer(GtkWindow* window, const std::string& op, bool& known, json& value) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // Before the window is realized there is no GdkWindow: the state then has no flags set and the
  // outer size stays 0x0.
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  known = true;
  if (op == "inner_size" || op == "outer_size") {
    int w = 0, h = 0;
    if (op == "inner_size") {
      w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    } else if (gdk != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      w = frame.width, h = frame.height;
    }
    value = {{"width", w * scale}, {"height", h * scale}};
  } else if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    value = {{"x", x * scale}, {"y", y * scale}};
  } else if (op == "title") {
    value = gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : "";
  } else if (op == "scale_factor") {
    value = scale;
  } else if (op == "theme") {
    // g_object_get writes a whole gboolean, an int, through the pointer, so a C++ bool would be
    // overrun.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    value = dark ? "dark" : "light";
  } else if (op == "is_visible") {
    // gboolean is an int: without the cast the JSON would hold 1 or 0 instead of true or false.
    value = static_cast<bool>(gtk_widget_get_visible(widget));
  } else if (op == "is_focused") {
    value = static_cast<bool>(gtk_window_is_active(window));
  } else if (op == "is_maximized") {
    value = static_cast<bool>(gtk_window_is_maximized(window));
  } else if (op == "is_minimized") {
    value = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  } else if (op == "is_fullscreen") {
    value = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  } else if (op == "is_resizable") {
    value = static_cast<bool>(gtk_window_get_resizable(window));
  } else if (op == "is_decorated") {
    value = static_cast<bool>(gtk_window_get_decorated(window));
  } else if (op == "is_closable" || op == "is_minimizable" || op == "is_maximizable" || op == "is_enabled") {
    value = true;
  } else if (op == "is_always_on_top") {
    value = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  } else if (op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    value = nullptr;
  } else {
    known = false;
  }
  return {};
}

// Works on the text of the path alone and does not touch the disk; false means the name is
// unknown. "/a/b.tar.gz" has the basename "b.tar.gz", the dirname "/a" and the extname "gz".
bool path_answer(const std::string& op, const json& args, json& value) {
  namespace fs = std::filesystem;
  const fs::path path = text_arg(args, "path");
  if (op == "basename") {
    value = path.filename().string();
  } else if (op == "dirname") {
    value = path.parent_path().string();
  } else if (op == "extname") {
    const auto ext = path.extension().string();
    // Drops the leading dot. substr(1) on an empty string would throw, hence the test.
    value = ext.empty() ? std::string() : ext.substr(1);
  } else if (op == "is_absolute") {
    value = path.is_absolute();
  } else if (op == "normalize") {
    value = path.lexically_normal().string();
  } else if (op == "join") {
    fs::path joined;
    if (const auto it = args.find("paths"); it != args.end() && it->is_array()) {
      for (const auto& p : *it) {
        // An absolute part replaces what was joined before it: "a" and "/b" give "/b".
        if (p.is_string()) joined /= p.get<std::string>();
      }
    }
    value = joined.lexically_normal().string();
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool open_in_default_handler(const std::string& target) {
  if (!shell_open_allowed(target)) {
    log::get("")->warn("Refused to open {}: only web, mail and telephone addresses are opened", target);
    return false;
  }
  GError* err = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err);
  if (!opened) {
    log::get("")->warn("Could not open {}: {}", target, err != nullptr ? err->message : "no handler");
    if (err != nullptr) g_error_free(err);
  }
  return opened;
}

void run_facility(const FacilityHost& host, const std::string& operation, const std::string& args_json,
                  BridgeReply reply) {
  // Text that is not JSON, or JSON that is not an object, counts as no arguments, so the lookups
  // below can rely on an object.
  const json args = [&] {
    auto parsed = json::parse(args_json, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  }();
  // The name must begin with kPluginPrefix. In "plugin:dialog|open" the bar is at 13 and the
  // prefix is 7 long, so 6 characters, "dialog", are taken. Without a bar the length is huge,
  // substr takes the rest, and the empty op ends in the final error.
  const auto bar = operation.find('|');
  const std::string facility = operation.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  const std::string op = bar == std::string::npos ? std::string() : operation.substr(bar + 1);
  const AppContext& context = *host.context;

  if (facility == "app") {
    if (op == "name") return reply(ok_answer(std::string(context.product_name)));
    if (op == "version") return reply(ok_answer(std::string(context.version)));
    if (op == "identifier") return reply(ok_answer(std::string(context.identifier)));
    if (op == "bundle_type") return reply(ok_answer(std::string(context.bundle_type)));
    if (op == "shell_version") {
      return reply(ok_answer(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                  webkit_get_micro_version())));
    }
  } else if (facility == "dialog") {
    if (op == "open" || op == "save") {
      const auto options = file_options(args, op == "save");
      // The user may answer long after run_facility has returned, so the callback holds copies.
      // Cancelling answers null; one chosen file gives "/a.txt", or ["/a.txt"] when multiple was
      // asked for.
      return show_file_dialog(host.window, options, [reply, multiple = options.multiple](std::vector<std::string> paths) {
        if (paths.empty()) return reply(ok_answer(nullptr));
        if (multiple) return reply(ok_answer(paths));
        reply(ok_answer(paths.front()));
      });
    }
    if (op == "message" || op == "ask" || op == "confirm") {
      const auto buttons = op == "ask" ? MessageButtons::yes_no : op == "confirm" ? MessageButtons::ok_cancel
                                                                                   : MessageButtons::ok;
      return show_message_dialog(host.window, text_arg(args, "title"), text_arg(args, "message"),
                                 kind_of(text_arg(args, "kind")), buttons,
                                 [reply, op](bool yes) { reply(op == "message" ? ok_answer(nullptr) : ok_answer(yes)); });
    }
  } else if (facility == "shell") {
    if (op == "open") {
      const std::string target = text_arg(args, "path");
      // Tested here as well because open_in_default_handler returns false for a refusal and for a
      // failed launch alike, and the page gets a different text for each.
      if (!shell_open_allowed(target)) return reply(error_answer(fmt::format("Opening {} is not allowed", target)));
      if (!open_in_default_handler(target)) return reply(error_answer(fmt::format("No program could open {}", target)));
      return reply(ok_answer(nullptr));
    }
    if (op == "execute") {
      // No program is named for the page to run: every request is refused.
      std::string program = text_arg(args, "program");
      if (program.empty()) program = text_arg(args, "cmd");
      return reply(error_answer(fmt::format("Scoped command {} not found", program)));
    }
  } else if (facility == "window" || facility == "webview") {
    const std::string state_op = facility == "webview" && op == "webview_size"       ? "inner_size"
                                 : facility == "webview" && op == "webview_position" ? "inner_position"
                                                                                     : op;
    bool known = false;
    json value;
    window_state_answer(host.window, state_op, known, value);
    if (known) return reply(ok_answer(value));
  } else if (facility == "path") {
    json value;
    if (path_answer(op, args, value)) return reply(ok_answer(value));
  } else if (facility == "event") {
    if (op == "emit" || op == "emit_to") {
      const auto payload = args.contains("payload") ? args["payload"] : json(nullptr);
      // Emitting before replying keeps the order: both go through the main thread's queue, so the
      // event is sent to the page before this call's answer.
      host.emit(text_arg(args, "event"), payload.dump(-1, ' ', false, json::error_handler_t::replace));
      return reply(ok_answer(nullptr));
    }
  }
  reply(error_answer(fmt::format("{} is not available on this platform", operation)));
}

}  // namespace zentrix::gui::gtk
