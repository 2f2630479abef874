#include "updates/self_update.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/log.h"
#include "base/utf8.h"
#include "cloud/storage_client.h"
#include "config/daemon_in_use.h"
#include "config/store.h"
#include "daemon/proof.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/process.h"
#include "net/http_client.h"
#include "os/subprocess.h"
#include "releases/download_check.h"
#include "releases/manifests.h"
#include "updates/logger.h"
#include "updates/release_manifest.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

// The package tool may wait for the database lock of another install.
constexpr std::chrono::minutes kInstallTimeout{15};

Result<ReleaseManifest<releases::ZentrixManifest>> read_channel(std::string_view channel) {
  return read_release_manifest<releases::ZentrixManifest>(fmt::format("zentrix/{}/latest.json", channel),
                                                          releases::parse_zentrix_manifest);
}

std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Only what this program downloaded and checked is installed: a regular file in the
// downloads folder, whatever links or ".." the given path holds.
Status check_downloaded_package(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  const fs::path folder = fs::canonical(downloads_dir(), ec);
  if (ec || !fs::is_regular_file(canonical) || canonical.parent_path() != folder) {
    return fail(AppError::validation(
        fmt::format("Installer {} is not a downloaded update in {}", path.string(), downloads_dir().string())));
  }
  return {};
}

constexpr std::string_view kPartialSuffix = ".part";

// Removes the partial downloads in `folder`, and with `keep` the downloaded packages but
// that one: files directly in it, never the message attachments' folders below it.
void remove_packages_except(const fs::path& folder, const std::optional<fs::path>& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (!name.ends_with(kPartialSuffix) && !(keep && name.ends_with(".deb"))) continue;
    if (keep && path == *keep) continue;
    std::error_code removed;
    fs::remove(path, removed);
  }
}

bool same_version(std::string_view a, std::string_view b) {
  return !releases::is_newer_version(a, b) && !releases::is_newer_version(b, a);
}

}  // namespace

nlohmann::ordered_json update_info_to_json(const ZentrixUpdateInfo& info) {
  return {{"update_available", info.update_available},
          {"current_version", info.current_version},
          {"latest_version", info.latest_version},
          {"release_date", info.release_date},
          {"release_notes", info.release_notes},
          {"download_size_mb", base::optional_json(info.download_size_mb)}};
}

nlohmann::ordered_json download_result_to_json(const DownloadResult& result) {
  return {{"success", result.success}, {"file_path", result.file_path}, {"size_mb", result.size_mb}};
}

fs::path downloads_dir() {
  const fs::path dir = config::base_dir() / "downloads";
  (void)os::create_dirs(dir);
  return dir;
}

namespace {

// The package tool of an earlier run that still installs (that run was killed, the tool
// was not): a dpkg whose arguments name a package of the downloads folder.
std::optional<os::Pid> running_package_step() {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(downloads_dir(), ec);
  for (const auto& process : os::snapshot_processes()) {
    const auto args = os::process_args(process.pid);
    const bool dpkg = process.name == "dpkg" || std::any_of(args.begin(), args.end(), [](const std::string& arg) {
                        return fs::path(arg).filename() == "dpkg";
                      });
    if (!dpkg) continue;
    for (const auto& arg : args) {
      if (fs::path(arg).parent_path() == folder) return process.pid;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<os::InterProcessLock> lock_self_update() {
  auto lock = os::InterProcessLock::try_acquire_path(downloads_dir() / ".self-update.lock");
  if (!lock) return fail(lock.error());
  if (!*lock) {
    return fail(AppError::validation(
        "Another download or installation of a Zentrix update is in progress; try again when it has finished."));
  }
  // The lock ends with its run, the package step it started does not: a second one is
  // never started beside it.
  if (const auto pid = running_package_step()) {
    return fail(AppError::validation(fmt::format(
        "An installation of a Zentrix update is still in progress (dpkg, PID {}); try again when it has finished.",
        *pid)));
  }
  return std::move(**lock);
}

std::optional<std::string> update_restart_problem(const platform::BootHost& host) {
  if (auto problem = platform::boot_task_problem(host)) {
    return fmt::format("Nothing was installed: the boot task would not restart the daemon on the update: {}.",
                       *problem);
  }
  // The package replaces this program; a task that starts another copy would bring the old
  // daemon back.
  if (auto other = platform::boot_task_other_program(host)) {
    return fmt::format("Nothing was installed: the daemon would not run the update: {}.", *other);
  }
  return std::nullopt;
}

Result<ZentrixUpdateInfo> fetch_zentrix_update_info(std::string_view channel) {
  auto read = read_channel(channel);
  if (!read) return fail(read.error());
  const auto& manifest = read->manifest;
  ZentrixUpdateInfo info;
  info.update_available = releases::is_newer_version(manifest.version, kOwnVersion);
  info.current_version = kOwnVersion;
  info.latest_version = manifest.version;
  info.release_date = manifest.release_date;
  info.release_notes = manifest.release_notes;
  if (info.update_available) {
    if (auto installer = releases::select_platform_installer(manifest)) info.download_size_mb = installer->size_mb;
  }
  return info;
}

Result<DownloadResult> download_zentrix_installer(std::string_view channel) {
  auto read = read_channel(channel);
  if (!read) return fail(read.error());
  auto installer = releases::select_platform_installer(read->manifest);
  if (!installer) return fail(AppError::not_found(fmt::format("No installer available for {}/{}", "linux", "x86_64")));
  // The manifest names a file, never a place: only its last part counts.
  const std::string file = fs::path(installer->file).filename().string();
  if (file.empty() || file == "." || file == "..") {
    return fail(AppError::validation(fmt::format("Release manifest names no installer file ('{}')", installer->file)));
  }
  // The installer runs as root: it is only taken with a digest to check it against.
  if (installer->sha256.empty()) {
    return fail(AppError::validation(fmt::format("Release manifest gives no SHA-256 for {}", file)));
  }
  const fs::path folder = downloads_dir();
  const fs::path destination = folder / file;
  // Fetched under a name no install takes: a download killed half way never lies at
  // the package's name.
  const fs::path partial = folder / ("." + file + std::string(kPartialSuffix));
  remove_packages_except(folder, std::nullopt);
  auto size_mb = cloud::download_release_object_to_file(read->client, fmt::format("zentrix/{}/{}", channel, file),
                                                        partial);
  if (!size_mb) {
    std::error_code ec;
    fs::remove(partial, ec);
    return fail(size_mb.error());
  }
  // A download that cannot be checked, or does not check out, is not kept.
  auto differs = releases::sha256_difference(partial, installer->sha256);
  if (!differs || *differs) {
    std::error_code ec;
    fs::remove(partial, ec);
    if (!differs) return fail(differs.error());
    return fail(AppError::validation(fmt::format("Downloaded {} does not match its SHA-256 (expected {}, got {})",
                                                 file, installer->sha256, **differs)));
  }
  std::error_code moved;
  fs::rename(partial, destination, moved);
  if (moved) {
    std::error_code ec;
    fs::remove(partial, ec);
    return fail(AppError::io(fmt::format("Could not move the download to {}: {}", destination.string(), moved.message())));
  }
  (void)os::flush_to_disk(destination);
  // Only the last package is kept: the ones before it were installed or replaced.
  remove_packages_except(folder, destination);
  logger()->info("Downloaded zentrix update: {} ({:.1f} MB)", file, *size_mb);
  return DownloadResult{true, destination.string(), *size_mb, read->manifest.version};
}

Result<std::string> install_update_package(std::string_view path_text) {
  const fs::path path(path_text);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return fail(AppError::not_found(fmt::format("Installer not found: {}", path_text)));
  }
  const std::string extension = extension_of(path);
  if (extension != "deb") {
    return fail(AppError::validation(fmt::format("Unknown installer format: .{}", extension)));
  }
  if (auto checked = check_downloaded_package(path); !checked) return fail(checked.error());

  os::Command dpkg;
  dpkg.description = "Install the update";
  dpkg.argv = {"dpkg", "-i", fs::canonical(path, ec).string()};
  if (!os::is_root()) dpkg.argv.insert(dpkg.argv.begin(), {"sudo", "-n"});
  dpkg.timeout = kInstallTimeout;
  auto out = os::run_command(dpkg);
  if (!out) return fail(AppError::internal(fmt::format("dpkg failed: {}", out.error().message)));
  if (!out->success()) {
    return fail(AppError::internal(fmt::format("dpkg install failed: {}", base::to_valid_utf8(out->stderr_text))));
  }
  return std::string("Update installed. Application will close — please reopen.");
}

DaemonVersion daemon_version(std::uint16_t port) {
  auto config = config::load_config();
  const auto key = config::daemon_in_use(config ? *config : config::default_config()).api_key;
  const auto probe = daemon::probe_local_daemon(port, key, config::base_dir(), std::chrono::seconds(2));
  if (const auto* other = std::get_if<daemon::ForeignListener>(&probe)) return std::unexpected(other->text);
  if (const auto proven = daemon::proven_daemon(probe)) return proven->version;
  return std::nullopt;
}

platform::TextResult restart_daemon_after_update(const platform::BootHost& host, std::string_view version,
                                                 std::uint16_t port, std::chrono::seconds wait) {
  if (auto problem = platform::boot_task_problem(host)) {
    return std::unexpected(fmt::format("The boot task did not restart the daemon: {}.", *problem));
  }
  if (!platform::boot_task_exists(host)) {
    return std::unexpected(std::string(
        "No boot task of the daemon is installed, so nothing restarted it: install it on the new version with "
        "`sudo zelv-zentrix service install`."));
  }
  if (!host.systemd) {
    const auto running = daemon_version(port);
    return std::unexpected(
        fmt::format("Without systemd nothing restarts the daemon{}: run `sudo zelv-zentrix service stop` and then "
                    "`sudo zelv-zentrix service start` to run the new version.",
                    running && *running ? fmt::format(" (it still answers version {})", **running) : std::string()));
  }
  // A unit of the former form is written anew first, with the base folder it used.
  if (auto brought = platform::bring_boot_unit_to_current_form(host)) {
    if (!*brought) return std::unexpected(brought->error());
    logger()->info("{}", **brought);
  }
  os::Command restart;
  restart.description = "Restart the daemon's service";
  restart.argv = {"systemctl", "restart", std::string(platform::kUnitName)};
  restart.timeout = std::chrono::seconds(120);
  auto ran = os::run_command(restart);
  if (!ran || !ran->success()) {
    const std::string why = ran ? os::command_failure_text(restart, *ran) : ran.error().message;
    logger()->warn("The daemon's service did not restart after the update: {}", why);
    return std::unexpected(fmt::format("The daemon's service did not restart ({}): run `sudo systemctl restart {}`.",
                                       base::to_valid_utf8(why), platform::kUnitName));
  }
  // The daemon answers once it has started: each answer is checked for the new version.
  // Only this installation's daemon is asked (another program on its port answers nothing
  // that counts).
  DaemonVersion answered;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    answered = daemon_version(port);
    if (answered && *answered && same_version(**answered, version)) {
      return fmt::format("The daemon's service restarted and the daemon answers version {}.", **answered);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!answered) {
    return std::unexpected(fmt::format("The daemon's service was restarted, but {}: see `zelv-zentrix service status`.",
                                       answered.error()));
  }
  if (*answered) {
    return std::unexpected(fmt::format("The daemon's service was restarted, but the daemon answers version {}, not {}: "
                                       "see `zelv-zentrix service status`.",
                                       **answered, version));
  }
  return std::unexpected(fmt::format("The daemon's service was restarted, but the daemon does not answer on port {} "
                                     "after {} s: see `zelv-zentrix service status`.",
                                     port, wait.count()));
}

platform::TextResult restart_daemon_after_update(std::string_view version) {
  auto config = config::load_config();
  const auto daemon = config::effective_daemon_config(config ? *config : config::default_config());
  return restart_daemon_after_update(platform::current_boot_host(), version, daemon.port, std::chrono::seconds(90));
}

}  // namespace zentrix::updates
