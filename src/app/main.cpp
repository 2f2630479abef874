// Process entry: chooses the face of the program from the command line.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "app/app.h"
#include "base/log.h"
#include "onboard/adopt_existing.h"
#include "onboard/cloud_sync.h"
#include "onboard/connect_existing.h"
#include "onboard/fresh_install.h"
#include "onboard/setup_wizard.h"

// Builds the command line with CLI11, parses it and runs the one mode it names, whose result
// becomes the exit status. The subcommands are tested in a fixed order: version, daemon, then sync
// and setup. Logging is set up per mode, since the daemon opens its own log file while the
// terminal modes use the console.
int main(int argc, char** argv) {
  CLI::App app{"zelv-zentrix: installs, runs, watches, backs up and updates the hospital server"};
  app.set_version_flag("-V", "zelv-zentrix " ZENTRIX_VERSION);
  bool minimized = false;
  bool elevated_restart = false;
  app.add_flag("--minimized", minimized, "Start the GUI minimized to the tray");
  app.add_flag("--elevated-restart", elevated_restart, "Started again with administrator rights");

  auto* version = app.add_subcommand("version", "Print the program's version");
  auto* daemon = app.add_subcommand("daemon", "Run the background daemon: scheduled jobs and the local HTTP API");
  bool connect_only = false;
  auto* setup = app.add_subcommand("setup", "Set this server up in the terminal: fresh install, connect or adopt");
  setup->add_flag("--connect-only", connect_only, "Only connect to the hospital deployment already running here");
  auto* sync = app.add_subcommand("sync", "Compare this server with the hospital's cloud record and settle differences");

  // The macro returns from main itself on a bad option, --help or -V, so the code below sees only
  // a successful parse.
  CLI11_PARSE(app, argc, argv);

  if (version->parsed()) {
    std::fputs("zelv-zentrix " ZENTRIX_VERSION "\n", stdout);
    return 0;
  }
  if (daemon->parsed()) return zentrix::app::run_daemon_mode();
  if (setup->parsed() || sync->parsed()) {
    // Only what needs the operator's attention: the terminal belongs to the questions.
    zentrix::log::init_console("zelv_zentrix=warn");
    if (sync->parsed()) return zentrix::onboard::run_sync();
    // The wizard gets its flows as callables, so building this struct starts none of them.
    const zentrix::onboard::WizardFlows flows{
        .install_fresh = [] { return zentrix::onboard::install_fresh(); },
        .connect_existing = [] { return zentrix::onboard::connect_existing_setup(); },
        .adopt_existing =
            [](const std::optional<std::string>& compose_path) {
              // The compose path comes from the wizard and may be absent; the steps are the
              // default ones.
              return zentrix::onboard::adopt_existing_setup(compose_path, zentrix::onboard::default_adopt_steps());
            },
    };
    return zentrix::onboard::run_setup(true, connect_only, flows);
  }
  // Reached only when no subcommand was given: the help is printed and the status is 0.
  zentrix::log::init_console();
  std::fputs(app.help().c_str(), stdout);
  return 0;
}
