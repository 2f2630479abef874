/*
 * Carries out the requested installs and returns their results as a list, telling the sink about
 * each step on the way. install_prerequisites gates on elevation, select_prerequisites turns names
 * into flags, and install_prerequisite loads configuration, storage client and manifest once, then
 * handles MySQL before Workbench. Lower helpers hand back an error text, which the product's own
 * function turns into a Failed event and a failed result. A MySQL set up here follows a fixed
 * order: password, server configuration, login test, storing, test of the stored login, version.
 */
#include "installer/prerequisites_installer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/store.h"
#include "infra/infra.h"
#include "installer/logger.h"
#include "installer/installer_failure.h"
#include "installer/mysql_setup.h"
#include "installer/root_credentials.h"
#include "installer/verified_download.h"
#include "os/environment.h"
#include "os/net.h"
#include "os/temp_dir.h"
#include "releases/manifests.h"
#include "secret/credentials.h"

namespace zentrix::installer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::minutes kPackageTimeout{30};

// What an installer path ends with; every failure before verification has no version.
InstallResult failed(std::string_view software, std::string error) {
  return InstallResult{std::string(software), false, std::nullopt, std::move(error)};
}

struct Emitter {
  // Held by reference, so the sink given to install_prerequisite must outlive each Emitter built
  // on it; do not keep one after that call.
  const InstallSink& sink;
  std::string software;

  void operator()(InstallStage stage, std::uint8_t percent, std::string message, std::uint64_t done = 0,
                  std::uint64_t total = 0) const {
    if (sink) sink(InstallProgress{software, stage, percent, std::move(message), done, total});
  }
  // Event and result carry the same text. It is copied into the event first and moved into the
  // result last; the other way round the event would get a moved-from string.
  InstallResult failure(std::string text) const {
    (*this)(InstallStage::Failed, 0, text);
    return failed(software, std::move(text));
  }
};

// A downloaded package in a private folder that goes away with it.
struct DownloadedAsset {
  // Owns the directory that path lies in, so dpkg or the unpacking must be finished before the
  // asset is destroyed.
  os::PrivateTempDir folder;
  fs::path path;
  std::string version;
  std::string file;
};

// Needs a non-zero total, which the progress callback checks first. The fraction is cut, not
// rounded: 5 of 8 bytes is 62.5 and gives 62. The clamp keeps the cast within std::uint8_t if more
// arrives than announced, so the result may exceed 100.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total) {
  const double percent = std::clamp(static_cast<double>(received) / static_cast<double>(total) * 100.0, 0.0, 255.0);
  return static_cast<std::uint8_t>(percent);
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Looks the component up, makes a private folder and lets download_verified fill it. Errors come
// back as plain text without a Failed event; the caller sends that through emit.failure, so it
// goes out once.
std::expected<DownloadedAsset, std::string> download_infra_asset(const Emitter& emit,
                                                                 const cloud::StorageClient& client,
                                                                 const releases::InfraManifest& manifest,
                                                                 std::string_view component) {
  const auto artifact = releases::find_infra_artifact(manifest, component);
  if (!artifact) {
    return std::unexpected(fmt::format("'{}' is not in the infra manifest for this platform ({})", component,
                                       releases::kPlatformKey));
  }
  emit(InstallStage::Downloading, 0, fmt::format("Resolved {} (v{})", artifact->file, artifact->version));
  const std::string name = cloud::object_base_name(artifact->object_path);
  // Joining an empty name to the folder would make the folder itself the download target.
  if (name.empty()) return std::unexpected(fmt::format("unusable file name in the infra manifest: {}", artifact->file));
  auto folder = os::PrivateTempDir::create("zelv-infra-");
  if (!folder) return std::unexpected(folder.error().to_string());
  const fs::path target = folder->path() / name;

  std::uint8_t last = 0;
  auto progress = [&](std::uint64_t received, std::uint64_t total) {
    if (total == 0) return;
    const std::uint8_t percent = download_percent(received, total);
    // An event needs a gain of two points or the last byte: after 40 the next comes at 42, and 41
    // is passed over unless received has reached total. From 254 on the threshold stays at 255,
    // the largest value percent can hold.
    const unsigned threshold = last >= 254 ? 255u : last + 2u;
    if (percent < threshold && received < total) return;
    last = percent;
    emit(InstallStage::Downloading, percent, fmt::format("Downloading… {:.1f} / {:.1f} MB", mib(received), mib(total)),
         received, total);
  };
  auto downloaded = download_verified(client, *artifact, target, progress);
  if (!downloaded) return std::unexpected(downloaded.error().to_string());
  // target was computed earlier because folder must not be read once it is moved into the asset.
  return DownloadedAsset{*std::move(folder), target, artifact->version, artifact->file};
}

enum class PackageKind { Deb, Archive, Unsupported };

PackageKind package_kind(std::string_view file) {
  const std::string lower = base::lower(file);
  if (lower.ends_with(".deb")) return PackageKind::Deb;
  if (lower.ends_with(".zip") || lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return PackageKind::Archive;
  return PackageKind::Unsupported;
}

std::string unsupported(std::string_view file) { return fmt::format("unsupported installer for this platform: {}", file); }

// dpkg installs the package; its own last lines say why when it cannot.
std::optional<std::string> install_deb(const fs::path& package) {
  os::Command dpkg;
  dpkg.description = "Install " + package.filename().string();
  dpkg.argv = {"dpkg", "-i", package.string()};
  dpkg.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
  dpkg.timeout = kPackageTimeout;
  auto out = os::run_command(dpkg);
  if (!out) return fmt::format("Failed to run dpkg: {}", out.error().message);
  if (out->success()) return std::nullopt;
  // One number stands for three endings: -1 for a timeout, 128 plus the signal for a killed run
  // (signal 9 gives 137, as shells report it), else dpkg's exit code. The timeout is tested first,
  // as a run stopped for it may carry a signal too.
  const int code = out->timed_out ? -1 : (out->signal != 0 ? 128 + out->signal : out->exit_code);
  return installer_failure_text("dpkg", code, out->stdout_text + "\n" + out->stderr_text);
}

std::vector<fs::path> workbench_dirs() {
  std::vector<fs::path> dirs;
  const std::string configured = os::env_or(kWorkbenchDirsEnv);
  if (configured.empty()) return {"/usr/bin", "/usr/local/bin", "/snap/bin"};
  std::size_t start = 0;
  // Takes the pieces between colons: "/a::/b" gives /a and /b, since the empty piece has end equal
  // to start and is skipped. After the last piece start lies one past the size, which ends the
  // loop.
  while (start <= configured.size()) {
    std::size_t end = configured.find(':', start);
    if (end == std::string::npos) end = configured.size();
    if (end > start) dirs.emplace_back(configured.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// Looks only for an executable of that name; it is not started, so a Workbench that was there
// before counts as well.
bool workbench_installed() {
  const auto dirs = workbench_dirs();
  return std::any_of(dirs.begin(), dirs.end(),
                     [](const fs::path& dir) { return os::is_executable_file(dir / "mysql-workbench"); });
}

// The refusal of a new server (or a new root password) while the server the configuration
// names answers: its login would be replaced by one that does not log in there. None when
// it does not answer.
Failure refuse_when_configured_server_answers() {
  const auto config = config::load_config();
  if (!config) return std::nullopt;  // nothing configured to keep
  const auto address = os::resolve_first_address(config->mysql_host);
  // A name that does not resolve counts as not answering, and so does a server that accepts no TCP
  // connection within 800 ms. No login is tried, so whatever listens on that port blocks the
  // setup.
  if (!address || !os::tcp_connect_time(*address, config->mysql_port, 800ms)) return std::nullopt;
  return fmt::format(
      "The configured database server {}:{} answers: a new MySQL is not set up over it, as its stored login would "
      "be replaced. To use that server, nothing needs installing; to set one up here, stop it or change the "
      "database address in Settings first.",
      config->mysql_host, config->mysql_port);
}

// The server just set up is stored only with a root login it accepts, and the stored login
// is tried again once written.
InstallResult mysql_tail(const Emitter& emit, const std::string& password, bool fresh) {
  // Loopback rather than the configured host: the server just set up runs here, while the
  // configuration may still name another one.
  const MysqlRootLogin login{"127.0.0.1", kMysqlPort, password};
  if (auto refused = root_login_refused(login)) {
    return emit.failure(fmt::format("The new server refuses its root login on 127.0.0.1:{} ({}); nothing was stored",
                                    kMysqlPort, *refused));
  }
  emit(InstallStage::Installing, 90, "Storing root credentials (local + cloud + env)…");
  auto stored = store_mysql_root_login(login);
  // Only logged, because the next check judges what matters for logging in. If the configuration
  // was not written, that check runs with the old login and a refusal ends the install; if only
  // database.env or the cloud record failed, the install can still complete, without a number of
  // locations in its message.
  if (!stored) logger()->warn("MySQL: credential persistence incomplete: {}", stored.error());
  if (const auto config = config::load_config(); !config) {
    return emit.failure(fmt::format("The root login could not be read back: {}", user_message(config.error())));
  } else if (auto refused = root_login_refused({config->mysql_host, config->mysql_port, config->mysql_password})) {
    return emit.failure(fmt::format("The stored login ({}@{}:{}) does not log in: {}", config->mysql_user,
                                    config->mysql_host, config->mysql_port, *refused));
  }
  emit(InstallStage::Verifying, 0, "Verifying…");
  auto version = installed_mysql_version();
  if (!version) {
    // Event and result are built separately because their wording differs for an existing MySQL;
    // emit.failure would use one text for both.
    emit(InstallStage::Failed, 0, fresh ? "Installation could not be verified" : "MySQL configured but could not be verified");
    return failed(emit.software, fresh ? "Installation could not be verified" : "Could not verify MySQL");
  }
  std::string done;
  if (stored) {
    done = fresh ? fmt::format("Installed; root password stored in {} location(s)", *stored)
                 : fmt::format("Configured MySQL; root password stored in {} location(s)", *stored);
  } else {
    done = fresh ? "Installed" : "Configured MySQL";
  }
  emit(InstallStage::Completed, 100, std::move(done));
  return InstallResult{emit.software, true, std::move(version), std::nullopt};
}

// Takes the mildest step that makes an installed MySQL usable. An open port ends it at once. A
// data folder or a known service means a server with its own data, which is started and waited
// for, its password left alone. With neither, the folder is configured as new and gets a root
// password.
InstallResult existing_mysql(const Emitter& emit, const fs::path& folder) {
  if (mysql_port_open()) {
    emit(InstallStage::Completed, 100, "MySQL is already installed and running");
    return InstallResult{emit.software, true, installed_mysql_version(), std::nullopt};
  }
  std::error_code ec;
  const auto service = infra::find_mysql_service_name();
  if (fs::exists(folder / "data", ec) || service) {
    // Used in the messages only; start_existing_mysql gets the optional itself. Without a found
    // service this is the unit name up to its first dot, so x.service would show as x.
    const std::string name = service.value_or(std::string(kMysqlUnitName.substr(0, kMysqlUnitName.find('.'))));
    emit(InstallStage::Installing, 40, fmt::format("Starting existing MySQL service '{}'…", name));
    start_existing_mysql(folder, service);
    if (wait_for_mysql_port(40s)) {
      emit(InstallStage::Completed, 100, "Started existing MySQL (data + password left untouched)");
      return InstallResult{emit.software, true, installed_mysql_version(), std::nullopt};
    }
    return emit.failure(fmt::format("MySQL is installed at {} but not reachable on 3306. Start its service ('{}') "
                                    "manually, or set its root password in Settings.",
                                    folder.string(), name));
  }
  if (auto f = refuse_when_configured_server_answers()) return emit.failure(*f);
  emit(InstallStage::Installing, 20, fmt::format("MySQL found at {} — initializing service…", folder.string()));
  const std::string password = mysql_root_password_for_install();
  if (auto f = configure_mysql_install(folder, password)) return emit.failure(*f);
  add_to_machine_path(folder / "bin");
  return mysql_tail(emit, password, false);
}

// Takes the package by value: it and its folder go when this returns, whatever the outcome.
std::optional<std::string> install_mysql_package(DownloadedAsset asset, const std::string& password) {
  // Both installable kinds end in configure_mysql_install with the same password. They differ in
  // how the folder is known: an archive goes to a destination chosen beforehand, while a .deb
  // places its own files and the folder is searched for afterwards.
  switch (package_kind(asset.file)) {
    case PackageKind::Archive: {
      const fs::path folder = mysql_archive_destination();
      if (auto f = extract_mysql_zip(asset.path, folder)) return f;
      add_to_machine_path(folder / "bin");
      return configure_mysql_install(folder, password);
    }
    case PackageKind::Deb: {
      if (auto f = install_deb(asset.path)) return f;
      const auto folder = find_mysql_install_dir();
      if (!folder) return "MySQL install directory not found after package install";
      add_to_machine_path(*folder / "bin");
      return configure_mysql_install(*folder, password);
    }
    case PackageKind::Unsupported:
      break;
  }
  return unsupported(asset.file);
}

InstallResult fresh_mysql(const Emitter& emit, const cloud::StorageClient& client,
                          const releases::InfraManifest& manifest) {
  // Known before anything is downloaded or installed.
  if (auto f = refuse_when_configured_server_answers()) return emit.failure(*f);
  if (auto f = refuse_when_port_taken()) return emit.failure(*f);
  auto asset = download_infra_asset(emit, client, manifest, "mysql");
  if (!asset) return emit.failure(asset.error());
  emit(InstallStage::Installing, 10, "Setting up MySQL server…");
  // Chosen once the download has succeeded. Server setup and mysql_tail must get this same string,
  // or the login test fails.
  const std::string password = mysql_root_password_for_install();
  // The asset is moved away here, so the package is gone before mysql_tail starts and asset must
  // not be read again.
  if (auto f = install_mysql_package(*std::move(asset), password)) return emit.failure(*f);
  return mysql_tail(emit, password, true);
}

std::optional<std::string> install_workbench_package(DownloadedAsset asset) {
  if (package_kind(asset.file) == PackageKind::Deb) return install_deb(asset.path);
  return unsupported(asset.file);
}

InstallResult workbench_path(const Emitter& emit, const cloud::StorageClient& client,
                             const releases::InfraManifest& manifest) {
  auto asset = download_infra_asset(emit, client, manifest, "mysql-workbench");
  if (!asset) return emit.failure(asset.error());
  // Copied before the asset is moved away; it is the manifest's version, not one asked from the
  // installed program.
  const std::string version = asset->version;
  emit(InstallStage::Installing, 0, "Installing MySQL Workbench…");
  if (auto f = install_workbench_package(*std::move(asset))) return emit.failure(*f);
  emit(InstallStage::Verifying, 0, "Verifying…");
  if (workbench_installed()) {
    emit(InstallStage::Completed, 100, "Installed successfully");
    return InstallResult{emit.software, true, version, std::nullopt};
  }
  emit(InstallStage::Failed, 0, "Installation could not be verified");
  // Keeps the version, unlike the earlier failures: dpkg succeeded, and only the program was not
  // found in the searched folders.
  return InstallResult{emit.software, false, version, "Could not verify MySQL Workbench"};
}

// Only the given names are lowered, so the accepted spellings must be written in lower case to
// match at all.
bool any_of_lower(const std::vector<std::string>& names, std::span<const std::string_view> accepted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    const std::string lower = base::lower(n);
    return std::find(accepted.begin(), accepted.end(), lower) != accepted.end();
  });
}

}  // namespace

std::string_view to_string(InstallStage stage) {
  switch (stage) {
    case InstallStage::Downloading: return "downloading";
    case InstallStage::Installing: return "installing";
    case InstallStage::Verifying: return "verifying";
    case InstallStage::Completed: return "completed";
    case InstallStage::Failed: return "failed";
  }
  return "failed";
}

nlohmann::ordered_json install_progress_to_json(const InstallProgress& p) {
  return {{"software", p.software},           {"stage", to_string(p.stage)},
          {"percent", p.percent},             {"message", p.message},
          {"bytes_downloaded", p.bytes_downloaded}, {"bytes_total", p.bytes_total}};
}

nlohmann::ordered_json install_result_to_json(const InstallResult& r) {
  nlohmann::ordered_json j{{"software", r.software}, {"success", r.success}};
  // A missing version or error becomes null, so both keys are present in each result and readers
  // need not test for them.
  j["version"] = r.version ? nlohmann::ordered_json(*r.version) : nlohmann::ordered_json(nullptr);
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return j;
}

// Known names become flags, so "mysql" given twice installs once; unknown ones are kept each time,
// in order. {"MySQL", "workbench", "foo"} sets mysql and workbench and leaves "foo" in unknown.
Selection select_prerequisites(const std::vector<std::string>& software) {
  static constexpr std::array<std::string_view, 1> kMysql = {"mysql"};
  static constexpr std::array<std::string_view, 3> kRuntime = {"vc-redist", "vc_redist", "vcredist"};
  static constexpr std::array<std::string_view, 2> kWorkbench = {"mysql-workbench", "workbench"};
  Selection out{.mysql = any_of_lower(software, kMysql),
                .vc_redist = any_of_lower(software, kRuntime),
                .workbench = any_of_lower(software, kWorkbench)};
  for (const auto& name : software) {
    if (!any_of_lower({name}, kMysql) && !any_of_lower({name}, kRuntime) && !any_of_lower({name}, kWorkbench)) {
      out.unknown.push_back(name);
    }
  }
  return out;
}

// Entries come in a fixed order whatever the request's order: runtime, unknown names, MySQL,
// Workbench. An empty selection gives an empty list.
std::vector<InstallResult> install_prerequisite(const InstallSink& sink, const Selection& selection) {
  std::vector<InstallResult> results;
  const Emitter runtime{sink, std::string(kRuntimeName)};
  const Emitter mysql{sink, std::string(kMysqlName)};
  const Emitter workbench{sink, std::string(kWorkbenchName)};

  // The runtime comes with the system: asked for, it is answered as not needed (never as
  // installed), without the manifest.
  if (selection.vc_redist) results.push_back(runtime.failure(std::string(kRuntimeNotNeeded)));
  // A name the installer does not know is said, never passed over.
  for (const auto& name : selection.unknown) {
    results.push_back(Emitter{sink, name}.failure(fmt::format(
        "Unknown prerequisite {:?}. Known names: mysql, mysql-workbench, vc-redist", name)));
  }
  if (!selection.mysql && !selection.workbench) return results;

  auto config = config::load_config();
  // Each step runs only if the one before succeeded, else its error is handed on. Testing manifest
  // alone therefore covers all three, and *client may be used once that test has passed.
  Result<cloud::StorageClient> client = config ? cloud::build_gcs_client(*config) : fail(config.error());
  Result<releases::InfraManifest> manifest = client ? releases::fetch_infra_manifest(*client) : fail(client.error());
  if (!manifest) {
    const std::string text = fmt::format("Cannot reach the infra manifest: {}", user_message(manifest.error()));
    if (selection.mysql) results.push_back(mysql.failure(text));
    if (selection.workbench) results.push_back(workbench.failure(text));
    return results;
  }

  if (selection.mysql) {
    if (const auto folder = find_mysql_install_dir()) {
      results.push_back(existing_mysql(mysql, *folder));
    } else {
      results.push_back(fresh_mysql(mysql, *client, *manifest));
    }
  }
  // Runs whatever became of MySQL; the two share client and manifest, not their outcome.
  if (selection.workbench) results.push_back(workbench_path(workbench, *client, *manifest));
  return results;
}

std::expected<std::vector<InstallResult>, std::string> install_prerequisites(const std::vector<std::string>& software,
                                                                             const InstallSink& sink, bool elevated) {
  // Refused before the names are sorted or the sink is called, so the caller gets this word
  // instead of a result list.
  if (!elevated) return std::unexpected("ELEVATION_REQUIRED");
  // The list as the page sent it, each name quoted and escaped: a name holding ", " or a
  // line break cannot pass for two names or a second log line.
  logger()->info("Installing prerequisites: {}", software);
  return install_prerequisite(sink, select_prerequisites(software));
}

}  // namespace zentrix::installer
