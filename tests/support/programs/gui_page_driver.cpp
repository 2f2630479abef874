// Opens the program's window on the test page (tests/gui/page) with a test command table,
// and prints what the page reports, one "report <name> <json>" line each. Commands:
// "echo" answers its arguments, "fail" fails with "boom", "emit_many" sends `count`
// "tick" events and then answers, "report" prints. Other names go to the program's own
// dispatcher, as in the window of the program. Ends with status 0 when the page has reported "ready" (or after 270 s, 3).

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
      if (json.value("name", "") == "ready" || json.value("name", "") == "crash") {
        status = json.value("name", "") == "ready" ? 0 : 4;
        gui::gtk::post_to_main([] { gtk_main_quit(); });
      }
      return reply({true, "null"});
    }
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
