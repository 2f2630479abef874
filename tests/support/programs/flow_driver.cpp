// Runs one flow of the setup wizard on the terminal it was started on, for the
// pseudo-terminal tests:
//   flow_driver connect <name-prefix>
//       connect_existing_setup seeing only containers whose names start with the prefix
//       (the engine is shared by every test program) and no backup jobs of the host; the
//       daemon start is stood in for and the token check prints the port it was given.
//   flow_driver adopt <compose-path | -> <failing-step-label | ->
//       adopt_existing_setup with finishing steps that print their name and succeed,
//       except the one named, which fails.
//   flow_driver setup-error <text>
//       run_setup for --connect-only with a connect flow that fails with the text.
//   flow_driver setup-scan
//       run_setup with a fresh install that prints "fresh install ran" and a start of
//       Docker that prints "docker start asked" and fails.
// The exit code is 0 on success, 1 with the flow's error on standard output.

#include <cstdio>
#include <string>
#include <vector>

#include "onboard/adopt_existing.h"
#include "onboard/connect_existing.h"
#include "onboard/setup_wizard.h"

namespace {

using zentrix::onboard::StepOutcome;

int finish(const zentrix::onboard::WizardOutcome& outcome) {
  if (outcome) return 0;
  std::printf("flow error: %s\n", outcome.error().c_str());
  return 1;
}

int run_connect(const std::string& prefix) {
  zentrix::onboard::ConnectHost host;
  host.docker = [prefix](const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
    auto out = zentrix::onboard::run_capture("docker", args);
    if (!out || args.empty() || args[0] != "ps") return out;
    std::string mine;
    std::size_t start = 0;
    while (start < out->size()) {
      auto end = out->find('\n', start);
      if (end == std::string::npos) end = out->size();
      const auto line = out->substr(start, end - start);
      if (line.starts_with(prefix)) mine += line + "\n";
      start = end + 1;
    }
    return mine;
  };
  host.detect = [prefix] {
    auto found = zentrix::services::detect_existing_deployment();
    if (found) {
      std::erase_if(found->containers, [&](const auto& c) { return !c.name.starts_with(prefix); });
      found->found = !found->containers.empty();
    }
    return found;
  };
  host.backup_jobs = [] { return std::vector<zentrix::existing_site::ExistingBackupJob>{}; };
  host.start_token_server = [] { return StepOutcome{}; };
  host.check_token_server = [](const zentrix::config::DaemonConfig& daemon) {
    std::printf("token check on port %u\n", static_cast<unsigned>(daemon.port));
    return StepOutcome{};
  };
  return finish(zentrix::onboard::connect_existing_setup(host));
}

int run_adopt(const std::string& compose, const std::string& failing) {
  const auto step = [failing](std::string name) {
    return [failing, name] {
      std::printf("step ran: %s\n", name.c_str());
      std::fflush(stdout);
      if (name == failing) return StepOutcome(std::unexpected(name + " failed"));
      return StepOutcome{};
    };
  };
  zentrix::onboard::AdoptSteps steps{
      .configure_local_domain =
          [step](const std::string& code) { return step("local domain for " + code)(); },
      .configure_backups = step("backups"),
      .install_daemon = step("daemon"),
      .configure_tls = step("tls"),
  };
  return finish(zentrix::onboard::adopt_existing_setup(compose == "-" ? std::nullopt : std::optional(compose), steps));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "connect") return run_connect(args[1]);
  if (args.size() == 3 && args[0] == "adopt") return run_adopt(args[1], args[2]);
  if (args.size() == 2 && args[0] == "setup-error") {
    const std::string text = args[1];
    zentrix::onboard::WizardFlows flows;
    flows.connect_existing = [text] { return zentrix::onboard::WizardOutcome(std::unexpected(text)); };
    return zentrix::onboard::run_setup(true, true, flows);
  }
  if (args.size() == 1 && args[0] == "setup-scan") {
    zentrix::onboard::WizardFlows flows;
    flows.install_fresh = [] {
      std::printf("fresh install ran\n");
      return zentrix::onboard::WizardOutcome{};
    };
    flows.start_docker = [] {
      std::printf("docker start asked\n");
      return zentrix::onboard::WizardOutcome(std::unexpected(std::string("`systemctl start docker` failed: no unit")));
    };
    return zentrix::onboard::run_setup(true, false, flows);
  }
  std::fputs("usage: flow_driver connect <name-prefix> | adopt <compose-path|-> <failing-step|-> | setup-error <text> | "
             "setup-scan\n", stderr);
  return 2;
}
