// Process entry: chooses the face of the program from the command line.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "app/app.h"
#include "base/log.h"

int main(int argc, char** argv) {
  CLI::App app{"zelv-zentrix: installs, runs, watches, backs up and updates the hospital server"};
  app.set_version_flag("-V", "zelv-zentrix " ZENTRIX_VERSION);
  bool minimized = false;
  bool elevated_restart = false;
  app.add_flag("--minimized", minimized, "Start the GUI minimized to the tray");
  app.add_flag("--elevated-restart", elevated_restart, "Started again with administrator rights");

  auto* version = app.add_subcommand("version", "Print the program's version");
  auto* daemon = app.add_subcommand("daemon", "Run the background daemon: scheduled jobs and the local HTTP API");

  CLI11_PARSE(app, argc, argv);

  if (version->parsed()) {
    std::fputs("zelv-zentrix " ZENTRIX_VERSION "\n", stdout);
    return 0;
  }
  if (daemon->parsed()) return zentrix::app::run_daemon_mode();
  zentrix::log::init_console();
  std::fputs(app.help().c_str(), stdout);
  return 0;
}
