#include "gui/gui.h"

#include <gtk/gtk.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/automation.h"
#include "gui/command_router.h"
#include "gui/context.h"
#include "gui/gtk/dialogs.h"
#include "gui/gtk/main_thread.h"
#include "gui/gtk/tray.h"
#include "gui/gtk/window.h"
#include "gui/health_poller.h"
#include "gui/setup_hook.h"
#include "gui_commands/dispatcher.h"
#include "mdns/mdns.h"
#include "platform/boot_task.h"
#include "os/environment.h"
#include "os/handover.h"
#include "os/named_mutex.h"
#include "os/paths.h"
#include "os/self.h"
#include "os/stop_signals.h"
#include "os/thread_stack.h"

namespace zentrix::gui {

namespace {

constexpr std::chrono::milliseconds kElevatedHandoffWait{15000};
constexpr std::chrono::milliseconds kHandoverAckWait{2000};
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The commands' events go to the page, from whatever thread sends them.
class PageEvents final : public gui_commands::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override;
};

struct Running {
  std::unique_ptr<gtk::MainWindow> window;
  gui_commands::CommandContext commands;
  std::unique_ptr<gui_commands::Dispatcher> dispatcher;
  std::unique_ptr<gtk::Tray> tray;
  std::unique_ptr<HealthPoller> poller;
  std::unique_ptr<os::HandoverServer> handover;
  os::unique_fd stop_signals;
  // Quit was asked for and calls that must finish are still running: the window is
  // hidden and the tray gone, and the process ends when they have answered.
  bool quitting = false;
  // Shared with the commands, which report and (re)start the advertisement.
  std::shared_ptr<mdns::MdnsHandle> mdns = std::make_shared<mdns::MdnsHandle>();
  std::jthread mdns_start;
  int exit_code = 0;
};

Running* g_running = nullptr;

void PageEvents::emit(std::string_view event, std::string payload_json) {
  if (g_running != nullptr && g_running->window) g_running->window->emit(std::string(event), std::move(payload_json));
}

void create_tray_and_poller(Running& running);

// Ends the event loop once no call that Quit lets finish is running. Main thread.
void end_when_finished() {
  if (g_running == nullptr || !g_running->quitting) return;
  if (g_running->dispatcher && !g_running->dispatcher->unanswered(gui_commands::OnQuit::Finish).empty()) return;
  gtk_main_quit();
}

// Quit (the tray's item, SIGTERM, a relaunch): at once the window goes out of sight and the
// tray away; calls that only read are abandoned; calls that write the installation finish
// first, while the hand-over is still served. Main thread.
void begin_quit(int code) {
  if (g_running == nullptr || g_running->quitting) return;
  g_running->quitting = true;
  g_running->exit_code = code;
  log::get("")->info("Quit: closing the window and the tray");
  if (g_running->window) g_running->window->hide();
  g_running->poller.reset();
  g_running->tray.reset();
  if (g_running->dispatcher) {
    if (const auto writing = g_running->dispatcher->unanswered(gui_commands::OnQuit::Finish); !writing.empty()) {
      log::get("")->info("Quit: waiting for {} to finish", fmt::join(writing, ", "));
    }
  }
  end_when_finished();
}

void request_exit(int code) {
  gtk::post_to_main([code] { begin_quit(code); });
}

void show_main_window() {
  if (g_running != nullptr && g_running->window) g_running->window->show();
}

void on_second_instance(const std::string& message) {
  // Whatever the other start asked for, it only brings this window to the front.
  const auto json = nlohmann::json::parse(message, nullptr, false);
  if (!json.is_object()) return;
  log::get("")->info("Second instance blocked — focusing the running window");
  if (g_running != nullptr && g_running->quitting) {
    // Still finishing what Quit let finish: the person wants the program after all.
    log::get("")->info("Quit withdrawn — a new start came while work was finishing");
    g_running->quitting = false;
    create_tray_and_poller(*g_running);
  }
  show_main_window();
}

std::optional<os::InterProcessLock> take_instance_lock(bool elevated_restart) {
  auto lock = os::try_create_named_mutex(kInstanceMutex);
  if (!lock) {
    log::get("")->warn("GUI instance lock: could not create the lock ({}), continuing", lock.error().message);
    return std::nullopt;
  }
  if (*lock) return std::move(*lock);
  const auto wait = elevated_restart ? kElevatedHandoffWait : std::chrono::milliseconds(0);
  log::get("")->info("GUI instance lock held — waiting up to {}ms for handoff", wait.count());
  auto taken = os::wait_named_mutex(kInstanceMutex, wait);
  if (taken && *taken) return std::move(*taken);
  log::get("")->warn("Another zelv-zentrix GUI holds the instance lock — deferring to it");
  return std::nullopt;
}

std::string handover_message() {
  nlohmann::json argv = nlohmann::json::array();
  for (const auto& a : os::own_arguments()) argv.push_back(a);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return nlohmann::json{{"argv", argv}, {"cwd", ec ? std::string() : cwd.string()}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void create_tray_and_poller(Running& running) {
  auto tray = gtk::Tray::create([] { show_main_window(); }, [] { request_exit(0); });
  if (!tray) {
    // The window is the program's face; a desktop without a tray area still gets it.
    log::get("")->warn("Tray icon unavailable: {}", tray.error().message);
    return;
  }
  running.tray = std::move(*tray);
  running.poller = std::make_unique<HealthPoller>([](const TrayStatus& status, std::stop_token stop) {
    gtk::run_on_main_and_wait(
        [status] {
          if (g_running != nullptr && g_running->tray) g_running->tray->apply(status);
        },
        stop);
  });
}

void setup_app(Running& running, bool minimized) {
  create_tray_and_poller(running);
  auto steps = platform_setup_steps();
  steps.show_warning = [&running](const std::string& text) {
    gtk::show_message_dialog(running.window ? running.window->window() : nullptr, "Zelv Zentrix", text,
                             gtk::MessageKind::warning, gtk::MessageButtons::ok, [](bool) {});
  };
  run_setup_steps(steps);
  running.mdns_start = std::jthread([mdns = running.mdns] { autostart_mdns(*mdns); });
  if (!minimized) show_main_window();
}

}  // namespace

int run_gui(bool minimized, bool elevated_restart) {
  // pkexec waits for what it started: the elevated copy goes on in a child so that the
  // copy it replaces sees pkexec end, and exits to free the lock the child waits for.
  if (elevated_restart) {
    auto parent = os::continue_in_child();
    if (parent && *parent) return 0;
  }
  auto lock = take_instance_lock(elevated_restart);
  // The hand-over comes before any window or tray: a second start only knocks.
  std::optional<os::HandoverListener> handover;
  if (auto listener = os::HandoverListener::open(kInstanceMutex); !listener) {
    log::get("")->warn("GUI hand-over socket unavailable: {}", listener.error().message);
  } else if (*listener) {
    handover = std::move(*listener);
  } else if (os::send_handover(kInstanceMutex, handover_message(), kHandoverAckWait) ==
             os::HandoverOutcome::delivered) {
    return 0;
  }

  // Decided while the process has one thread and before WebKit starts: WebKit opens the
  // inspectors its variables name, automation or not.
  const bool automation = automation_requested();
  close_inspector(automation);

  if (!gtk_init_check(nullptr, nullptr)) {
    const std::string display = os::env_or("DISPLAY", os::env_or("WAYLAND_DISPLAY"));
    std::fprintf(stderr,
                 "zelv-zentrix: cannot open the display \"%s\". Run `zelv-zentrix setup` for the terminal setup.\n",
                 display.c_str());
    return 1;
  }

  std::optional<AppContext> context;
  if (auto st = os::run_with_stack(kContextStack, [&] { context = build_app_context(embedded_assets()); }); !st) {
    std::fprintf(stderr, "zelv-zentrix: could not build the window's configuration: %s\n",
                 st.error().message.c_str());
    return 101;
  }

  Running running;
  g_running = &running;
  running.commands = gui_commands::CommandContext{std::make_shared<PageEvents>(), request_exit,
                                                  platform::current_boot_host(), running.mdns};
  running.dispatcher = std::make_unique<gui_commands::Dispatcher>(running.commands);
  running.dispatcher->on_answered([] { gtk::post_to_main(end_when_finished); });
  running.window = gtk::MainWindow::create(
      {&*context, os::webview_profile_dir(), route_to_dispatcher(*running.dispatcher), automation});
  if (handover) {
    // Read off the window's thread: a start that connects and says nothing must not hold
    // the window up.
    running.handover = std::make_unique<os::HandoverServer>(std::move(*handover), [](std::string message) {
      gtk::post_to_main([message = std::move(message)] { on_second_instance(message); });
    });
  }
  // SIGTERM (a logout, a service manager) and Ctrl-C end the GUI as its Quit does.
  if (auto watch = os::watch_stop_signals(); !watch) {
    log::get("")->warn("{}", watch.error().message);
  } else {
    running.stop_signals = std::move(*watch);
    // Each signal is a Quit of its own: one that a new start withdrew leaves the watch on.
    g_unix_fd_add(running.stop_signals.get(), G_IO_IN, +[](gint fd, GIOCondition, gpointer) -> gboolean {
      os::clear_stop_signals(fd);
      request_exit(0);
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }

  setup_app(running, minimized);
  gtk_main();

  const int code = running.exit_code;
  // Later starts find nobody serving and start as the first.
  running.handover.reset();
  running.poller.reset();
  running.tray.reset();
  if (const auto left = running.dispatcher->unanswered_count(); left > 0) {
    // Only calls that read are left: the process ends without waiting for them (their
    // child processes end with it).
    log::get("")->info("Quit: {} reading call(s) abandoned", left);
    log::flush_all();
    std::quick_exit(code);
  }
  running.dispatcher.reset();
  running.window.reset();
  g_running = nullptr;
  log::flush_all();
  return code;
}

}  // namespace zentrix::gui
