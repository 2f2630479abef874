/*
 * Prints the terminal output of a server setup and handles the configuration around it: loading,
 * saving, asking for the server address, checking the hospital key and closing with a summary.
 * Fallible steps return their failure as a ready-to-show message, so callers print or pass on text
 * rather than error types. Text is built first and then written to standard output, which is why
 * colour is decided for descriptor 1. State passes between steps through the saved configuration:
 * the key check and the final step both load it again, so earlier changes must be saved before
 * they run.
 */
#include "onboard/wizard.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "config/store.h"
#include "error/app_error.h"
#include "mdns/local_names.h"
#include "onboard/prompt.h"
#include "onboard/style.h"
#include "os/net.h"
#include "os/terminal.h"
#include "platform/boot_task.h"
#include "secret/credentials.h"

namespace zentrix::onboard {

namespace {

// Writes by length and not as a format string, so a percent sign in a path or message is printed
// as it stands. The flush puts the text out at once even when stdout is a buffered pipe.
void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone.
std::string lower_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Padding is counted on the plain label; escape sequences take no columns.
std::string summary_row_text(std::string_view label, std::string_view value, bool colour) {
  // The size test comes first because the subtraction is unsigned and would wrap for a label over
  // 10 bytes. "Config" gets 4 spaces, "Cloud key" 1; a longer label still has the single space of
  // the format.
  const std::string pad(label.size() < 10 ? 10 - label.size() : 0, ' ');
  return fmt::format("    {}{} {}\n", paint(label, dimmed, colour), pad, value);
}

constexpr Style bold_bright_blue{Colour::bright_blue, true};
// Positional values in the order of Style's fields: the third, false, is dim.
constexpr Style bold_underlined{Colour::none, true, false, true};

}  // namespace

void print_banner() {
  print_text(fmt::format("\n  {}{}  {}\n  {}\n\n", styled(1, "zelv", bold), styled(1, " health", bold_bright_blue),
                         styled(1, "Zentrix", bold), styled(1, "Hospital server · v0.12.11", dimmed)));
}

void print_section_heading(std::string_view title) { print_text(fmt::format("  {}\n\n", styled(1, title, bold_underlined))); }

void print_summary_row(std::string_view label, std::string_view value) {
  print_text(summary_row_text(label, value, stream_allows_colour(1)));
}

bool stdout_is_terminal() { return os::is_terminal(1); }

std::expected<config::ZentrixConfig, std::string> load_wizard_config() {
  auto loaded = config::load_config();
  if (!loaded) return std::unexpected(fmt::format("Couldn't read the config: {}", config::config_load_failure(loaded.error())));
  return std::move(*loaded);
}

WizardOutcome save_wizard_config(const config::ZentrixConfig& config) {
  if (auto saved = config::write_config(config); !saved) {
    return std::unexpected(fmt::format("Couldn't save the config: {}", user_message(saved.error())));
  }
  return {};
}

// Accepts blanks around the address but returns no cleaned copy, so whoever stores the answer must
// trim it again.
WizardOutcome validate_server_ip(std::string_view answer) {
  if (os::is_ip_address(std::string(base::trim(answer)))) return {};
  return std::unexpected("Enter an IP address, e.g. 192.168.1.100");
}

WizardOutcome choose_server_ip(config::ZentrixConfig& config) { return choose_server_ip(config, mdns::detect_lan_ip()); }

WizardOutcome choose_server_ip(config::ZentrixConfig& config, const std::optional<std::string>& lan_ip) {
  if (!config.server_ip.empty() && (!lan_ip || *lan_ip != config.server_ip)) {
    // The address comes from this server's settings, whoever wrote it there last.
    print_text(fmt::format("  {} The settings have {} as this server's address; its LAN address is {}.\n",
                           styled(1, "i", cyan), config.server_ip, lan_ip.value_or("unknown")));
  }
  const auto answer = input("Server IP (staff PCs reach Zelv on this address)", lan_ip.value_or(config.server_ip),
                            [](const std::string& text) { return validate_server_ip(text); });
  // A cancelled prompt returns before the assignment, so the caller's configuration keeps its old
  // address.
  if (!answer) return std::unexpected(input_cancelled(answer.error()));
  config.server_ip = std::string(base::trim(*answer));
  return {};
}

// Judges the configuration on disk, not one a caller holds in memory. The first failing step
// supplies the message, and the key that was read is discarded: only success counts.
WizardOutcome check_hospital_key() {
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  const auto& path = config->gcs_credentials_path;
  if (!path || path->empty()) return std::unexpected("No hospital key is configured on this server.");
  std::error_code ec;
  // The error-code overload does not throw; a path that cannot be examined yields false and is
  // reported as missing.
  if (!std::filesystem::exists(*path, ec)) return std::unexpected(fmt::format("The hospital key file is missing ({}).", *path));
  if (auto key = secret::read_encrypted_credentials(*path); !key) return std::unexpected(user_message(key.error()));
  return {};
}

std::string setup_summary_text(const config::ZentrixConfig& config, bool daemon_running, bool key_readable, bool colour) {
  std::string text;
  const auto row = [&](std::string_view label, std::string_view value) { text += summary_row_text(label, value, colour); };
  const std::string config_file = (config::base_dir() / config::kConfigFileName).string();
  // Without a hospital there is no local name, and no key was asked for: each row says what
  // is missing and where it is set.
  const bool hospital = !config.hospital_code.empty();
  row("Hospital", hospital ? config.hospital_code
                           : paint("none yet — Hospital Code in the window's Settings, or hospital_code in " + config_file,
                                   yellow, colour));
  row("Open Zelv", hospital ? fmt::format("http://{}.zelv.local   or   http://{}", lower_ascii(config.hospital_code),
                                          config.server_ip)
                            : fmt::format("http://{}", config.server_ip));
  // Words that hold with systemd and without it: the program's own service command, and
  // the daemon's own log file.
  row("Daemon", daemon_running ? paint("running", green, colour)
                               : paint("not running — sudo zelv-zentrix service start", red, colour));
  // Tested before key_readable, which is also false when no key is configured; otherwise that case
  // would read as UNREADABLE.
  if (!config.gcs_credentials_path || config.gcs_credentials_path->empty()) {
    row("Cloud key", paint("none yet — Service account credentials in the window's Settings", yellow, colour));
  } else {
    row("Cloud key", key_readable ? paint("readable", green, colour)
                                  : paint("UNREADABLE — run sudo zelv-zentrix setup", red, colour));
  }
  row("Config", config_file);
  text += fmt::format("\n  {}\n", paint("Useful commands", bold, colour));
  // Needs a name of its own: the table below holds only string views, and a temporary string would
  // be gone before the loop reads it.
  const std::string daemon_log = "sudo tail -f " + (config::base_dir() / "daemon.log").string();
  const std::pair<std::string_view, std::string_view> commands[] = {
      {"sudo zelv-zentrix status", "services and health"},
      {"sudo zelv-zentrix logs <service>", "container logs"},
      {"sudo zelv-zentrix backup full", "back up now"},
      {daemon_log, "daemon log"},
  };
  for (const auto& [command, description] : commands) {
    // Same padding rule at 36 columns: the 24 characters of the status command get 12 spaces, and
    // a long log path gets none.
    const std::string pad(command.size() < 36 ? 36 - command.size() : 0, ' ');
    text += fmt::format("    {}{} {}\n", paint(command, cyan, colour), pad, paint(description, dimmed, colour));
  }
  return text + "\n";
}

void print_setup_summary(const config::ZentrixConfig& config) {
  const auto status = platform::system_service_status();
  // A service status that could not be obtained is shown as not running.
  print_text(setup_summary_text(config, status && status->running, check_hospital_key().has_value(), stream_allows_colour(1)));
}

// Saves before it prints, so "Setup complete" appears only once the flag is stored, and the
// summary's key check reads the file just written.
WizardOutcome finish_setup() {
  auto config = load_wizard_config();
  if (!config) return std::unexpected(config.error());
  config->setup_completed = true;
  if (auto saved = save_wizard_config(*config); !saved) return saved;
  print_text(fmt::format("\n  {}\n\n", styled(1, "Setup complete", bold_green)));
  print_setup_summary(*config);
  return {};
}

}  // namespace zentrix::onboard
