#include "updates/self_update.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/log.h"
#include "base/utf8.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/subprocess.h"
#include "releases/download_check.h"
#include "releases/manifests.h"
#include "updates/logger.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

// The package tool may wait for the database lock of another install.
constexpr std::chrono::minutes kInstallTimeout{15};

struct Channel {
  cloud::StorageClient client;
  releases::ZentrixManifest manifest;
};

Result<Channel> read_channel(std::string_view channel) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  auto client = cloud::build_gcs_client(*config);
  if (!client) return fail(client.error());
  auto bytes = cloud::download_release_object(*client, fmt::format("zentrix/{}/latest.json", channel));
  if (!bytes) return fail(bytes.error());
  auto manifest = releases::parse_zentrix_manifest(*bytes);
  if (!manifest) return fail(AppError::json(manifest.error()));
  return Channel{std::move(*client), std::move(*manifest)};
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

Result<os::InterProcessLock> lock_self_update() {
  auto lock = os::InterProcessLock::try_acquire_path(downloads_dir() / ".self-update.lock");
  if (!lock) return fail(lock.error());
  if (!*lock) {
    return fail(AppError::validation(
        "Another download or installation of a Zentrix update is in progress; try again when it has finished."));
  }
  return std::move(**lock);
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
  const fs::path destination = downloads_dir() / file;
  auto size_mb = cloud::download_release_object_to_file(read->client, fmt::format("zentrix/{}/{}", channel, file),
                                                        destination);
  if (!size_mb) return fail(size_mb.error());
  // A download that cannot be checked, or does not check out, is not kept.
  auto differs = releases::sha256_difference(destination, installer->sha256);
  if (!differs || *differs) {
    std::error_code ec;
    fs::remove(destination, ec);
    if (!differs) return fail(differs.error());
    return fail(AppError::validation(fmt::format("Downloaded {} does not match its SHA-256 (expected {}, got {})",
                                                 file, installer->sha256, **differs)));
  }
  logger()->info("Downloaded zentrix update: {} ({:.1f} MB)", file, *size_mb);
  return DownloadResult{true, destination.string(), *size_mb};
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

}  // namespace zentrix::updates
