/*
 * Leads the operator to one of the flows handed in as WizardFlows and turns its result into an
 * exit code. run_setup insists on a terminal, choose_flow looks at the stored configuration, and
 * scan_and_choose asks Docker what runs here before offering a choice. Errors travel back up as
 * WizardOutcome to run_setup, which prints them; a failed Docker start is printed at once instead.
 * Choosing "Stop" or cancelling a question is an error too, so it ends with exit code 1.
 */
#include "onboard/setup_wizard.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/text.h"
#include "mdns/local_names.h"
#include "onboard/flow_text.h"
#include "onboard/prompt.h"
#include "onboard/step_runner.h"
#include "services/detection.h"

namespace zentrix::onboard {

namespace {

// The compose file the configuration names, when one is there.
std::optional<std::string> configured_compose_file() {
  // A configuration that can't be loaded, an empty path and a missing file all give nullopt, and
  // the message then leaves its compose line out. The error_code overload keeps a file system
  // error from throwing; it counts as a missing file.
  const auto config = load_wizard_config();
  if (!config || config->docker_compose_path.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(config->docker_compose_path, ec)) return std::nullopt;
  return config->docker_compose_path;
}

enum class WithoutEngine { look_again, go_on };

// Asked while the engine cannot be: start it and look again, go on with a fresh install,
// or stop (the error).
std::expected<WithoutEngine, std::string> ask_without_engine(const WizardFlows& flows, std::string_view problem) {
  print_flow_text(docker_unreachable_text(problem, configured_compose_file(), stream_allows_colour(1)));
  const auto chosen = select("Docker cannot be reached. What should Zentrix do?",
                             {"Start Docker and look again",
                              "Go on with a fresh install — configuration files are written; a file replaced is kept "
                              "beside it as <name>.bak-<time>",
                              "Stop"});
  if (!chosen) return std::unexpected(input_cancelled(chosen.error()));
  // The numbers are positions in the list above, so the entries and these checks must change
  // together.
  if (*chosen == 1) return WithoutEngine::go_on;
  if (*chosen == 2) {
    return std::unexpected(
        "Stopped. Docker cannot be reached, so whether a hospital already runs here is unknown — start Docker and run "
        "the setup again.");
  }
  // A failed start is only printed: the caller scans again either way and asks anew if Docker
  // still doesn't answer.
  if (auto started = flows.start_docker(); !started) print_flow_error(started.error());
  return WithoutEngine::look_again;
}

WizardOutcome scan_and_choose(const WizardFlows& flows) {
  print_section_heading("Looking for an existing Zelv setup");
  services::DetectionResult scan;
  for (;;) {
    auto spinner = step_spinner("Scanning Docker containers…");
    auto scanned = services::detect_existing_deployment();
    // Must come before anything else is printed, as the ticker would otherwise keep redrawing its
    // line over the question.
    spinner->finish_and_clear();
    // An engine that cannot be asked has not said that nothing runs here.
    const auto problem = scanned ? scanned->engine_problem : std::optional<std::string>(user_message(scanned.error()));
    if (!problem) {
      scan = std::move(*scanned);
      break;
    }
    const auto next = ask_without_engine(flows, *problem);
    if (!next) return std::unexpected(next.error());
    if (*next == WithoutEngine::go_on) {
      print_flow_text(fmt::format("  {} Going on without Docker — this will be a fresh install.\n\n", out_styled("●", cyan)));
      return flows.install_fresh();
    }
  }
  if (!scan.found) {
    print_flow_text(fmt::format("  {} No existing Zelv containers — this will be a fresh install.\n\n", out_styled("●", cyan)));
    return flows.install_fresh();
  }
  print_flow_text(found_containers_text(scan, stream_allows_colour(1)));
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
      return flows.adopt_existing(scan.compose_path);
    default:
      return std::unexpected(
          "Stopped. A fresh install on top of a running hospital would replace it — remove the old setup first if "
          "that's what you want.");
  }
}

// A completed setup without an explicit request ends here with the summary, before any scan. With
// one, the operator must confirm, Enter meaning no. Unlike in configured_compose_file, a
// configuration that can't be loaded stops the run.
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
    // Declining is a success with nothing done, so run_setup returns 0, whereas cancelling the
    // question gives 1.
    if (!*again) return {};
  }
  if (connect_only) return flows.connect_existing();
  return scan_and_choose(flows);
}

}  // namespace

std::string docker_unreachable_text(std::string_view problem, const std::optional<std::string>& compose_file,
                                    bool colour) {
  std::string text = fmt::format("  {} Docker cannot be reached: {}\n    Whether a Zelv setup already runs here is unknown.\n",
                                 paint("!", Style{Colour::yellow, true}, colour), base::printable(problem));
  if (compose_file) {
    text += fmt::format("    A fresh install replaces the compose file {}; the one there now is kept beside it.\n",
                        paint(base::printable(*compose_file), dimmed, colour));
  }
  return text + "\n";
}

std::string found_containers_text(const services::DetectionResult& scan, bool colour) {
  std::string text =
      fmt::format("  {} Found {} Zelv containers{}\n", paint("●", green, colour), scan.containers.size(),
                  scan.compose_path ? fmt::format(" — {}", paint(*scan.compose_path, dimmed, colour)) : std::string());
  // The heading gives the full count while the list stops early: 20 containers are announced as 20
  // and 14 of them listed.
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
  // An empty error prints no message of its own, yet the rerun hint and exit code 1 still follow.
  if (!outcome.error().empty()) print_flow_error(outcome.error());
  print_flow_text(fmt::format("  Run {} again to continue where you left off.\n\n",
                        out_styled("sudo zelv-zentrix setup", cyan)));
  return 1;
}

}  // namespace zentrix::onboard
