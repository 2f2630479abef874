#include "app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "app/app.h"
#include "base/log.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/setup_commands.h"
#include "config/store.h"
#include "error/fatal.h"
#include "gui/gui.h"
#include "os/display.h"

namespace zentrix::app {

namespace {

[[noreturn]] void fatal_terminate() {
  std::string what = "unknown fatal error";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  end_with_fatal_error(what);
}

int start_without_command(const cli::Cli& cli) {
  // Without a display there is no window to open: the terminal setup is the way in.
  if (!os::has_graphical_display()) return cli::run_setup_command(false, false);
  log::init_console();
  log::get("")->info("Starting zelv-zentrix");
  return gui::run_gui(cli.minimized, cli.elevated_restart);
}

}  // namespace

void install_fatal_terminate() { std::set_terminate(fatal_terminate); }

int process_entry(int argc, char** argv) {
  install_fatal_terminate();
  // OpenSSL frees its state in an exit handler of its own; a worker thread still hashing or
  // drawing random bytes while the process exits (a quit that does not wait for a daemon
  // probe) would then read freed memory. The state lives until the process ends instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto parsed = cli::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  // Everything the program keeps and reads back lies in the base folder: one another user
  // may write in is refused before any face starts.
  if (auto base = config::check_base_dir(); !base) {
    const cli::Console console{std::cout, std::cerr, cli::stream_allows_colour(1), cli::stream_allows_colour(2)};
    return console.error_text(base.error().message);
  }
  if (!parsed.cli->command) return start_without_command(*parsed.cli);
  const auto& command = *parsed.cli->command;
  if (std::holds_alternative<cli::DaemonCmd>(command)) return run_daemon_mode();
  // The setup and the comparison own the terminal: they log only warnings.
  if (const auto* setup = std::get_if<cli::SetupCmd>(&command)) return cli::run_setup_command(true, setup->connect_only);
  if (std::holds_alternative<cli::SyncCmd>(command)) return cli::run_sync_command();

  log::init_console();
  const cli::Console console{std::cout, std::cerr, cli::stream_allows_colour(1), cli::stream_allows_colour(2)};
  const int status = cli::run_cli(command, console);
  std::cout.flush();
  log::flush_all();
  return status;
}

}  // namespace zentrix::app
