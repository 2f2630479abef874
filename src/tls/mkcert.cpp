#include "tls/mkcert.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "config/setting_checks.h"
#include "config/store.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "os/temp_dir.h"
#include "releases/download_check.h"
#include "tls/https_texts.h"
#include "webserver/nginx.h"

namespace zentrix::tls {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMkcertPage = "https://github.com/FiloSottile/mkcert";

AppError internal(std::string text) { return AppError::internal(std::move(text)); }

std::string stderr_of(const os::CommandOutput& out) { return base::to_valid_utf8(out.stderr_text); }

// mkcert names its files after the first host, with each ':' of an IPv6 address as '_'.
std::string mkcert_file_stem(std::string_view server_ip) {
  std::string stem(server_ip);
  std::replace(stem.begin(), stem.end(), ':', '_');
  return stem;
}

struct Issued {
  fs::path cert;
  fs::path key;
};

Result<Issued> pick_issued_files(const fs::path& dir, std::string_view server_ip) {
  const std::string stem = mkcert_file_stem(server_ip);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(internal(fmt::format("Cannot read temp dir: {}", ec.message())));
  Issued found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(internal(fmt::format("Cannot read dir entry: {}", ec.message())));
    const std::string name = it->path().filename().string();
    if (name.find(stem) == std::string::npos) continue;
    if (name.ends_with("-key.pem")) {
      found.key = it->path();
    } else if (name.ends_with(".pem")) {
      found.cert = it->path();
    }
  }
  if (ec) return fail(internal(fmt::format("Cannot read dir entry: {}", ec.message())));
  if (found.cert.empty()) return fail(internal("Generated cert file not found"));
  if (found.key.empty()) return fail(internal("Generated key file not found"));
  return found;
}

// Written through the opened folder, never through a link at its name or on the way.
Status copy_into(const fs::path& from, const Result<os::OpenFolder>& to, std::string_view name, unsigned mode,
                 std::string_view failure) {
  if (!to) return fail(internal(fmt::format("{}: {}", failure, to.error().message)));
  auto data = os::read_file(from);
  if (!data) return fail(internal(fmt::format("{}: {}", failure, data.error().message)));
  if (auto ok = to->write_file(name, *data, mode); !ok) {
    return fail(internal(fmt::format("{}: {}", failure, ok.error().message)));
  }
  return {};
}

}  // namespace

TlsPlaces tls_places(const config::ZentrixConfig& config) {
  const fs::path conf_dir = webserver::nginx_conf_dir();
  const fs::path compose_parent = fs::path(config.docker_compose_path).parent_path();
  TlsPlaces places{
      .ca_root = config::base_dir() / "tls" / "ca",
      .certs_dir = conf_dir / "certs",
      .https_conf = conf_dir / kHttpsConfName,
      .download_dir = {},
      .download_root = compose_parent.empty() ? fs::path("/home/zelv") : compose_parent,
      .file_server_root = std::nullopt,
  };
  places.download_dir = places.download_root / "zelv-data" / "uploaded-document";
  if (config.zelv_data_path && !config.zelv_data_path->empty()) places.file_server_root = *config.zelv_data_path;
  return places;
}

Result<os::OpenFolder> open_download_dir(const TlsPlaces& places) {
  const fs::path below = fs::path("zelv-data") / "uploaded-document";
  auto root = os::OpenFolder::open_trusted(places.download_root, true);
  if (!root && root.error().kind == ErrorKind::PermissionDenied && places.download_root.has_filename()) {
    auto above = os::OpenFolder::open_trusted(places.download_root.parent_path(), false);
    if (!above) return fail(root.error());
    return above->inside(places.download_root.filename() / below, true);
  }
  if (!root) return fail(root.error());
  return root->inside(below, true);
}

std::vector<std::string> default_mkcert_candidates() { return {"mkcert", "/usr/local/bin/mkcert", "/usr/bin/mkcert"}; }

Result<std::string> find_mkcert(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    os::Command probe;
    probe.description = "Ask mkcert for its version";
    probe.argv = {candidate, "-version"};
    if (os::run_command(probe)) return candidate;
  }
  return fail(internal(
      fmt::format("mkcert not found. Install it: {} (Ubuntu: sudo apt install mkcert)", kMkcertPage)));
}

Result<TlsFiles> generate_tls_files(const std::string& server_ip, const TlsPlaces& places,
                                    const std::vector<std::string>& mkcert_candidates,
                                    const std::vector<std::string>& local_names) {
  auto mkcert = find_mkcert(mkcert_candidates);
  if (!mkcert) return fail(mkcert.error());

  // The CA's key is the one secret here: its folder is owner-only, and mkcert keeps
  // it there (it creates the CA on first use and reuses it afterwards).
  if (auto ok = os::create_dirs(places.ca_root, 0700); !ok) {
    return fail(internal(fmt::format("Cannot create {}: {}", places.ca_root.string(), ok.error().message)));
  }
  if (auto ok = os::set_mode(places.ca_root, 0700); !ok) {
    return fail(internal(fmt::format("Cannot create {}: {}", places.ca_root.string(), ok.error().message)));
  }
  const auto certs = os::OpenFolder::open_trusted(places.certs_dir, true);
  if (!certs) return fail(internal(fmt::format("Cannot create {}: {}", places.certs_dir.string(), certs.error().message)));

  // A fresh private folder: a fixed name in the shared temporary folder could be a link
  // planted by someone else.
  auto work = os::PrivateTempDir::create("zelv-tls-gen-");
  if (!work) return fail(internal(fmt::format("mkcert cert generation failed: {}", work.error().message)));

  os::Command issue;
  issue.description = "Issue the server certificate";
  // The address stays first: mkcert names the files after it.
  issue.argv = {*mkcert, server_ip, "localhost", "127.0.0.1"};
  issue.argv.insert(issue.argv.end(), local_names.begin(), local_names.end());
  issue.working_dir = work->path();
  issue.env = {{"CAROOT", places.ca_root.string()}};
  auto issued_run = os::run_command(issue);
  if (!issued_run) return fail(internal(fmt::format("mkcert cert generation failed: {}", issued_run.error().message)));
  if (!issued_run->success()) {
    return fail(internal(fmt::format("mkcert cert generation failed: {}", stderr_of(*issued_run))));
  }

  auto issued = pick_issued_files(work->path(), server_ip);
  if (!issued) return fail(issued.error());

  // The root certificate is published first: a step that cannot publish it installs no
  // certificate, so that nothing is served that the staff PCs could not come to trust.
  const fs::path root_ca = places.ca_root / "rootCA.pem";
  auto fingerprint = releases::file_sha256_hex(root_ca);
  if (!fingerprint) return fail(internal(fmt::format("Cannot copy root CA: {}", fingerprint.error().message)));
  if (auto ok = copy_into(root_ca, open_download_dir(places), kPublishedCaName, 0644, "Cannot copy root CA"); !ok) {
    return fail(ok.error());
  }
  if (places.file_server_root) {
    // The data folder as its setting is checked now.
    auto root = config::open_setting_folder("zelv_data_path", places.file_server_root->string(), true);
    if (auto ok = copy_into(root_ca, root, kPublishedCaName, 0644, "Cannot copy root CA"); !ok) {
      return fail(ok.error());
    }
  }

  // Key and certificate go in as one pair: an interruption leaves the earlier pair or
  // the new one, never a key beside the other's certificate.
  auto key = os::read_file(issued->key);
  if (!key) return fail(internal(fmt::format("Cannot copy key: {}", key.error().message)));
  auto cert = os::read_file(issued->cert);
  if (!cert) return fail(internal(fmt::format("Cannot copy cert: {}", cert.error().message)));
  if (auto ok = webserver::install_certificate_pair(*certs, *key, *cert); !ok) {
    return fail(internal(fmt::format("Cannot install the certificate and key: {}", ok.error().message)));
  }
  return TlsFiles{
      .summary = fmt::format("TLS configured for {}. Root CA available for download. Restart Nginx to apply.",
                             server_ip),
      .ca_sha256 = *fingerprint,
  };
}

}  // namespace zentrix::tls
