#include "commands/setup_tls.h"

#include <fmt/format.h>

#include "commands/logger.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "mdns/local_names.h"
#include "os/file.h"
#include "releases/download_check.h"
#include "tls/https_texts.h"
#include "tls/mkcert.h"

namespace zentrix::commands {

namespace fs = std::filesystem;

namespace {

// The configured address when it can be written into the texts; otherwise the text the
// user is shown (`missing` when it is not set at all).
std::expected<config::ZentrixConfig, std::string> config_with_address(std::string_view missing) {
  auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  if (cfg->server_ip.empty()) return std::unexpected(std::string(missing));
  if (auto ok = tls::check_server_address(cfg->server_ip); !ok) return std::unexpected(ok.error().message);
  return *cfg;
}

Result<std::string> render_https_conf(const config::ZentrixConfig& config) {
  return tls::render_nginx_https_config(config.server_ip, tls::tls_places(config).certs_dir, config::nginx_html_dir());
}

Status write_https_conf(const config::ZentrixConfig& config, const tls::TlsPlaces& places) {
  auto text = render_https_conf(config);
  Status written = text ? os::write_file_atomic(places.https_conf, *text, 0644) : fail(text.error());
  if (!written) return written;
  // The managed nginx includes it in its own configuration whenever it starts.
  logger()->info("Setup: HTTPS config written to {}; the web server serves it from its next start (restart it to "
                 "apply it now).",
                 places.https_conf.string());
  return {};
}

// Beside the published root certificate, in the download folder and in the port-81 file
// server's folder, from which the status offers it.
void write_client_script(const std::string& server_ip, const std::string& ca_sha256, const tls::TlsPlaces& places) {
  auto text = tls::render_client_setup_script(server_ip, ca_sha256);
  if (!text) {
    logger()->warn("Setup: could not write client script: {}", text.error().message);
    return;
  }
  std::vector<std::pair<fs::path, Result<os::OpenFolder>>> folders;
  folders.emplace_back(places.download_dir, tls::open_download_dir(places));
  if (places.file_server_root) {
    // The data folder as its setting is checked now.
    folders.emplace_back(*places.file_server_root,
                         config::open_setting_folder("zelv_data_path", places.file_server_root->string(), true));
  }
  for (auto& [where, folder] : folders) {
    Status written = folder ? folder->write_file(tls::kClientScriptName, *text, 0644) : Status(fail(folder.error()));
    if (!written) {
      logger()->warn("Setup: could not write client script: {}", written.error().message);
      continue;
    }
    logger()->info("Setup: client setup script saved to {}", (where / tls::kClientScriptName).string());
  }
}

}  // namespace

StepResult setup_tls() { return setup_tls(tls::default_mkcert_candidates()); }

StepResult setup_tls(const std::vector<std::string>& mkcert_candidates) {
  logger()->info("Setup: configuring TLS/HTTPS");
  auto cfg = config_with_address("Server IP not configured. Set it in the infrastructure step.");
  if (!cfg) return std::unexpected(cfg.error());
  const tls::TlsPlaces places = tls::tls_places(*cfg);
  auto files = tls::generate_tls_files(cfg->server_ip, places, mkcert_candidates,
                                       mdns::hosts_file_names(cfg->hospital_code));
  if (!files) {
    // Nothing was made: the step, the command and the page all say so, and why.
    const std::string skipped = fmt::format("TLS setup skipped: {}. Voice calls and screen sharing will require "
                                            "manual Chrome flag setup on client machines.",
                                            files.error().to_string());
    logger()->warn("Setup: {}", skipped);
    return std::unexpected(skipped);
  }
  logger()->info("Setup: TLS configured — {}", files->summary);
  logger()->info("Setup: root CA SHA-256 fingerprint {}", files->ca_sha256);
  if (auto written = write_https_conf(*cfg, places); !written) {
    // The certificate alone serves nothing: the status does not call it configured.
    const std::string failed = fmt::format("TLS setup incomplete: the HTTPS configuration could not be written: {}",
                                           written.error().message);
    logger()->warn("Setup: {}", failed);
    return std::unexpected(failed);
  }
  write_client_script(cfg->server_ip, files->ca_sha256, places);
  return {};
}

std::expected<std::string, std::string> generate_nginx_https_config() {
  auto cfg = config_with_address("server_ip not configured");
  if (!cfg) return std::unexpected(cfg.error());
  auto text = render_https_conf(*cfg);
  if (!text) return std::unexpected(text.error().message);
  return *text;
}

std::expected<std::string, std::string> generate_client_setup_script() {
  auto cfg = config_with_address("server_ip not configured");
  if (!cfg) return std::unexpected(cfg.error());
  auto fingerprint = releases::file_sha256_hex(tls::tls_places(*cfg).ca_root / "rootCA.pem");
  if (!fingerprint) return std::unexpected("Root CA not created yet. Run the TLS step first.");
  auto text = tls::render_client_setup_script(cfg->server_ip, *fingerprint);
  if (!text) return std::unexpected(text.error().message);
  return *text;
}

}  // namespace zentrix::commands
