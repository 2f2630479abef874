/*
 * Judges the HTTPS setup from the files on disk and renders the verdict as JSON. The status is
 * built in stages, each returning early: first whether certificate, key and HTTPS block exist,
 * then whether the pair still fits the configured address and the time, last which download
 * addresses can be offered. A field whose stage was not reached stays unset and turns into null in
 * the JSON.
 */
#include "tls/tls_status.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/setting_checks.h"
#include "tls/https_texts.h"
#include "tls/mkcert.h"
#include "webserver/certificate_fit.h"
#include "webserver/nginx.h"

namespace zentrix::tls {

namespace fs = std::filesystem;

namespace {

// Both branches must be Json for the conditional to compile; an absent value keeps its key in the
// object, as null.
base::Json optional_json(const std::optional<std::string>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

std::string download_url(std::string_view server_ip, std::string_view file) {
  return fmt::format("http://{}:{}/{}", url_host(server_ip), kCaDownloadPort, file);
}

}  // namespace

TlsStatus tls_status(const config::ZentrixConfig& config, base::SysTime now) {
  const TlsPlaces places = tls_places(config);
  // A pair whose install was cut short is the pair: it goes in whole before it is judged.
  webserver::finish_interrupted_pair();
  const fs::path cert = places.certs_dir / kServerCertName;
  const fs::path key = places.certs_dir / kServerKeyName;
  std::error_code ec;
  // With an error code passed in, a failed look does not throw but yields false, so a file that
  // cannot be examined counts as missing.
  const bool has_cert = fs::is_regular_file(cert, ec);
  const bool has_key = fs::is_regular_file(key, ec);
  const bool has_block = fs::is_regular_file(places.https_conf, ec);

  TlsStatus status;
  status.configured = has_cert && has_key && has_block;
  status.server_ip = config.server_ip;
  status.checked_at = now;
  // With neither certificate nor key there is no problem to report, only configured = false. A
  // certificate without its key gives one line for the key, and another if the block is absent
  // too.
  if (has_cert != has_key || (has_cert && !has_block)) {
    // A step that stopped half-way: nothing serves HTTPS until it is run again.
    for (const auto& [there, what] : {std::pair{has_cert, cert}, std::pair{has_key, key}, std::pair{has_block, places.https_conf}}) {
      if (!there) status.problems.push_back(fmt::format("{} is missing; run the HTTPS setup again", what.string()));
    }
  }
  if (!status.configured) return status;
  const std::string_view address =
      check_server_address(config.server_ip) ? std::string_view(config.server_ip) : std::string_view();
  // These problems leave `configured` true: it speaks of presence, not of fitness.
  for (auto& problem : webserver::certificate_problems(cert, key, address, now)) {
    status.problems.push_back(problem + "; run the HTTPS setup again for a new one");
  }
  status.cert_path = cert.string();
  status.key_path = key.string();
  if (!config.server_ip.empty() && !check_server_address(config.server_ip)) return status;
  // A file the port-81 server does not hold, or a data folder it does not serve, would
  // answer 404: such an address is not offered.
  const auto served = tls_places(config).file_server_root;
  if (!served || config::data_folder_problem(served->string())) return status;
  // Each file is looked up by itself, so one address can be offered without the other.
  if (fs::is_regular_file(*served / kPublishedCaName, ec)) {
    status.ca_download_url = download_url(config.server_ip, kPublishedCaName);
  }
  if (fs::is_regular_file(*served / kClientScriptName, ec)) {
    status.client_setup_script_url = download_url(config.server_ip, kClientScriptName);
  }
  return status;
}

base::Json tls_status_to_json(const TlsStatus& status) {
  base::Json j;
  j["configured"] = status.configured;
  j["server_ip"] = status.server_ip;
  j["cert_path"] = optional_json(status.cert_path);
  j["key_path"] = optional_json(status.key_path);
  j["ca_download_url"] = optional_json(status.ca_download_url);
  j["client_setup_script_url"] = optional_json(status.client_setup_script_url);
  j["problems"] = status.problems;
  j["checked_at"] = base::format_rfc3339(status.checked_at, base::TimeSuffix::Z);
  return j;
}

}  // namespace zentrix::tls
