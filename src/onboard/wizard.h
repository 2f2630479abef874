#pragma once

// Pieces the setup wizard and `sync` share: banner, headings and summary rows, the
// configuration with the wizard's messages, the server-address question, the hospital key
// check, the closing summary and the last step of a setup.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace zentrix::onboard {

using WizardOutcome = std::expected<void, std::string>;

void print_banner();
void print_section_heading(std::string_view title);
void print_summary_row(std::string_view label, std::string_view value);
[[nodiscard]] bool stdout_is_terminal();

[[nodiscard]] std::expected<config::ZentrixConfig, std::string> load_wizard_config();
[[nodiscard]] WizardOutcome save_wizard_config(const config::ZentrixConfig& config);

[[nodiscard]] WizardOutcome validate_server_ip(std::string_view answer);
// Asks for the server's address; the caller saves the configuration.
[[nodiscard]] WizardOutcome choose_server_ip(config::ZentrixConfig& config);
// The same with the LAN address already found (nullopt: none).
[[nodiscard]] WizardOutcome choose_server_ip(config::ZentrixConfig& config, const std::optional<std::string>& lan_ip);

[[nodiscard]] WizardOutcome check_hospital_key();

// The summary's text for given facts; `print_setup_summary` finds them and prints it.
[[nodiscard]] std::string setup_summary_text(const config::ZentrixConfig& config, bool daemon_running, bool key_readable,
                                             bool colour);
void print_setup_summary(const config::ZentrixConfig& config);

[[nodiscard]] WizardOutcome finish_setup();

}  // namespace zentrix::onboard
