// Opens the program's window on the test page (tests/gui/page) with a test command table,
// and prints what the page reports, one "report <name> <json>" line each. Commands:
// "echo" answers its arguments, "fail" fails with "boom", "emit_many" sends `count`
// "tick" events and then answers, "report" prints, "act" does what a user or a desktop
// would ({"do":"key","target":"page"|"dialog","key":"Return"} presses a key in the window
// or in the message dialog once it is up, {"do":"close"} closes the window as a window
// manager does, {"do":"show"} shows it again), "visible" answers whether the window is
// shown. Other names go to the program's own dispatcher, as in the window of the program.
// Ends with status 0 when the page has reported "ready" (or after 270 s, 3); on "ready" it
// also reports how many windows are shown ("windows").

#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/command_router.h"
#include "gui/context.h"
#include "gui_commands/dispatcher.h"
#include "mdns/mdns.h"
#include "platform/boot_task.h"
#include "gui/gtk/main_thread.h"
#include "gui/gtk/window.h"
#include "os/paths.h"

namespace zentrix::gui {
const AssetTable& test_page_assets();
}

using namespace zentrix;

// x_keys.cpp: gives `window` the input focus and types `keyval` through the display
// server's test extension; false when the window could not take the focus.
bool type_key(GdkWindow* window, guint keyval);

namespace {

// A key typed into the window or the message dialog through the display server's test
// extension, as a keyboard would, after the window is given the input focus as a window
// manager gives it; it waits for the dialog to come up.
struct KeyPress {
  GtkWindow* main = nullptr;
  bool dialog = false;
  guint keyval = 0;
  int tries = 0;
};

GtkWindow* shown_message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(windows);
  return found;
}

int shown_windows() {
  GList* windows = gtk_window_list_toplevels();
  int shown = 0;
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL) {
      ++shown;
    }
  }
  g_list_free(windows);
  return shown;
}

gboolean press_when_ready(gpointer data) {
  auto* press = static_cast<KeyPress*>(data);
  GtkWindow* target = press->dialog ? shown_message_dialog() : press->main;
  if (target == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(target))) {
    if (++press->tries < 300) return G_SOURCE_CONTINUE;
    std::printf("key press: no window to press into\n");
    delete press;
    return G_SOURCE_REMOVE;
  }
  if (!type_key(gtk_widget_get_window(GTK_WIDGET(target)), press->keyval)) {
    std::printf("key press: the window took no focus\n");
  }
  delete press;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  log::init_console();
  const gui::AppContext context = gui::build_app_context(gui::test_page_assets());
  std::unique_ptr<gui::gtk::MainWindow> window;
  int status = 3;
  struct Events final : gui_commands::EventSink {
    std::unique_ptr<gui::gtk::MainWindow>* window;
    void emit(std::string_view event, std::string payload) override { (*window)->emit(std::string(event), std::move(payload)); }
  };
  auto events = std::make_shared<Events>();
  events->window = &window;
  gui_commands::CommandContext commands{events, [](int) { gui::gtk::post_to_main([] { gtk_main_quit(); }); },
                                        platform::current_boot_host(), std::make_shared<mdns::MdnsHandle>()};
  gui_commands::Dispatcher dispatcher(commands);
  auto program_commands = gui::route_to_dispatcher(dispatcher);
  auto router = [&](std::string name, std::string args, gui::gtk::BridgeReply reply) {
    const auto json = nlohmann::json::parse(args, nullptr, false);
    if (name == "echo") return reply({true, args});
    if (name == "fail") return reply({false, "boom"});
    if (name == "report") {
      std::printf("report %s %s\n", json.value("name", "").c_str(), json.contains("value") ? json["value"].dump().c_str() : "null");
      std::fflush(stdout);
      if (json.value("name", "") == "ready") std::printf("report windows %d\n", shown_windows());
      if (json.value("name", "") == "ready" || json.value("name", "") == "crash") {
        status = json.value("name", "") == "ready" ? 0 : 4;
        gui::gtk::post_to_main([] { gtk_main_quit(); });
      }
      return reply({true, "null"});
    }
    if (name == "act") {
      const std::string what = json.value("do", "");
      if (what == "key") {
        const guint keyval = gdk_keyval_from_name(json.value("key", "").c_str());
        g_timeout_add(100, press_when_ready,
                      new KeyPress{window->window(), json.value("target", "") == "dialog", keyval});
      } else if (what == "close") {
        gtk_window_close(window->window());
      } else if (what == "show") {
        window->show();
      }
      return reply({true, "null"});
    }
    if (name == "visible") return reply({true, window->visible() ? "true" : "false"});
    if (name == "emit_many") {
      const int count = json.value("count", 0);
      std::thread([&window, count, reply] {
        for (int i = 0; i < count; ++i) window->emit("tick", nlohmann::json{{"n", i}}.dump());
        reply({true, "\"sent\""});
      }).detach();
      return;
    }
    program_commands(std::move(name), std::move(args), std::move(reply));
  };
  window = gui::gtk::MainWindow::create({&context, os::webview_profile_dir(), router});
  window->show();
  g_timeout_add_seconds(270, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  window.reset();
  return status;
}
