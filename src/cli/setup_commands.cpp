/*
 * Runs the setup and sync commands for the terminal. Both put the console log in quiet mode first,
 * then hand over to the onboarding code and return its exit code. Setup also passes in its
 * install, connect, adopt and Docker start steps as callables, so run_setup decides which of them
 * run and when.
 */
#include "cli/setup_commands.h"

#include "base/log.h"
#include "onboard/adopt_existing.h"
#include "onboard/cloud_sync.h"
#include "onboard/connect_existing.h"
#include "onboard/fresh_install.h"
#include "onboard/setup_wizard.h"
#include "onboard/step_runner.h"

namespace zentrix::cli {

namespace {

// Only what needs the operator's attention is logged: the terminal belongs to the questions.
void init_quiet_console() { log::init_console("zelv_zentrix=warn"); }

}  // namespace

int run_setup_command(bool explicit_start, bool connect_only) {
  init_quiet_console();
  const onboard::WizardFlows flows{
      .install_fresh = [] { return onboard::install_fresh(); },
      .connect_existing = [] { return onboard::connect_existing_setup(); },
      .adopt_existing =
          [](const std::optional<std::string>& compose_path) {
            return onboard::adopt_existing_setup(compose_path, onboard::default_adopt_steps());
          },
      .start_docker =
          [] {
            auto spinner = onboard::step_spinner("Starting Docker…");
            auto started = onboard::run_step_command("systemctl", {"start", "docker"});
            // Cleared before the result is returned, whether systemctl succeeded or not, so what
            // is printed next does not share a line with the spinner.
            spinner->finish_and_clear();
            return started;
          },
  };
  return onboard::run_setup(explicit_start, connect_only, flows);
}

int run_sync_command() {
  init_quiet_console();
  return onboard::run_sync();
}

}  // namespace zentrix::cli
