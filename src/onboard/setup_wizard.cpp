#include "onboard/setup_wizard.h"

#include <fmt/format.h>

#include "mdns/local_names.h"
#include "onboard/flow_text.h"
#include "onboard/prompt.h"
#include "onboard/step_runner.h"
#include "services/detection.h"

namespace zentrix::onboard {

namespace {

WizardOutcome scan_and_choose(const WizardFlows& flows) {
  print_section_heading("Looking for an existing Zelv setup");
  auto spinner = step_spinner("Scanning Docker containers…");
  const auto scan = services::detect_existing_deployment();
  spinner->finish_and_clear();
  if (!scan || !scan->found) {
    print_flow_text(fmt::format("  {} No existing Zelv containers — this will be a fresh install.\n\n", out_styled("●", cyan)));
    return flows.install_fresh();
  }
  print_flow_text(found_containers_text(*scan, stream_allows_colour(1)));
  const auto chosen = select(
      "What should Zentrix do?",
      {"Connect only — Zentrix in full (token server, telemetry, logs, backups); the deployment isn't changed "
       "(recommended)",
       fmt::format("Adopt — also set up the {} domain and HTTPS (changes nginx and /etc/hosts)", mdns::site_local_name()),
       "Stop"});
  if (!chosen) return std::unexpected(input_cancelled(chosen.error()));
  switch (*chosen) {
    case 0:
      return flows.connect_existing();
    case 1:
      return flows.adopt_existing(scan->compose_path);
    default:
      return std::unexpected(
          "Stopped. A fresh install on top of a running hospital would replace it — remove the old setup first if "
          "that's what you want.");
  }
}

WizardOutcome choose_flow(bool explicit_request, bool connect_only, const WizardFlows& flows) {
  auto config = load_wizard_config();
  if (!config) return std::unexpected(config.error());
  if (config->setup_completed) {
    if (!explicit_request) {
      print_setup_summary(*config);
      return {};
    }
    print_section_heading("Setup");
    const auto again = confirm("Setup has already been completed on this server. Run it again?", false);
    if (!again) return std::unexpected(input_cancelled(again.error()));
    if (!*again) return {};
  }
  if (connect_only) return flows.connect_existing();
  return scan_and_choose(flows);
}

}  // namespace

std::string found_containers_text(const services::DetectionResult& scan, bool colour) {
  std::string text =
      fmt::format("  {} Found {} Zelv containers{}\n", paint("●", green, colour), scan.containers.size(),
                  scan.compose_path ? fmt::format(" — {}", paint(*scan.compose_path, dimmed, colour)) : std::string());
  for (std::size_t i = 0; i < scan.containers.size() && i < 14; ++i) {
    text += fmt::format("      {:<14} {}\n", scan.containers[i].name, paint(scan.containers[i].status, dimmed, colour));
  }
  return text + "\n";
}

int run_setup(bool explicit_request, bool connect_only, const WizardFlows& flows) {
  print_banner();
  if (!stdout_is_terminal()) {
    print_flow_text(fmt::format("  {} This is an interactive setup; run it from a terminal (e.g. over SSH).\n\n",
                          out_styled("!", Style{Colour::yellow, true})));
    return 1;
  }
  auto outcome = choose_flow(explicit_request, connect_only, flows);
  if (outcome) return 0;
  if (!outcome.error().empty()) print_flow_error(outcome.error());
  print_flow_text(fmt::format("  Nothing is lost — run {} again to continue where you left off.\n\n",
                        out_styled("sudo zelv-zentrix setup", cyan)));
  return 1;
}

}  // namespace zentrix::onboard
