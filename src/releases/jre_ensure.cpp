/*
 * Finds the `java` of one Java version, installing its runtime first when that path does not
 * exist. The version is checked before it shapes any path. The manifest then gives the archive's
 * name, the archive is downloaded and checked in a temporary folder, and the install moves the
 * unpacked runtime into place. The first step that fails ends the call with its error.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "config/store.h"
#include "cloud/storage_client.h"
#include "os/temp_dir.h"
#include "releases/download_check.h"
#include "releases/jre.h"
#include "releases/manifests.h"

namespace zentrix::releases {

namespace fs = std::filesystem;

namespace {

// The version becomes part of two folder names.
bool usable_version(std::string_view version) {
  return !version.empty() && cloud::object_base_name(version) == version && version.find("..") == std::string_view::npos;
}

}  // namespace

Result<fs::path> ensure_jre(const config::ZentrixConfig& config, std::string_view version) {
  if (!usable_version(version)) return fail(AppError::validation(fmt::format("invalid Java version `{}`", version)));
  const fs::path jres_dir = config::resolve_jres_dir(config);
  const fs::path java = jre_java_path(jres_dir, version);
  std::error_code ec;
  // The presence of `java` alone decides, so an installed runtime needs no network. An error while
  // looking counts as absent and leads to a download.
  if (fs::exists(java, ec)) return java;

  log::get("releases::jre")->info("JRE {} not found locally, downloading...", version);
  auto client = cloud::build_gcs_client(config);
  if (!client) return fail(client.error());

  auto manifest = cloud::download_release_object(*client, kJreManifestObject);
  if (!manifest) return fail(manifest.error());
  auto entry = find_jre_archive(*manifest, version, kPlatformKey);
  if (!entry) return fail(entry.error());
  // The outer result says whether the manifest could be read, the inner optional whether it lists
  // this version and platform.
  if (!*entry) {
    return fail(AppError::not_found_sentence(fmt::format("No JRE found for Java {} on platform {}", version, kPlatformKey)));
  }

  const std::string object = "jres/" + (*entry)->file;
  const std::string local_name = cloud::object_base_name(object);
  if (local_name.empty()) {
    return fail(AppError::validation(fmt::format("invalid JRE archive name `{}`", (*entry)->file)));
  }
  auto download_dir = os::PrivateTempDir::create("zelv-jre-");
  if (!download_dir) return fail(download_dir.error());
  const fs::path archive = download_dir->path() / local_name;
  // The archive holds code that the services will run: it must be the bucket's own.
  auto size_mb = download_checked_release_object(*client, object, archive, (*entry)->sha256);
  if (!size_mb) return fail(size_mb.error());
  log::get("releases::jre")->info("Downloaded JRE {} ({:.1f} MB), extracting...", version, *size_mb);
  // On success this is the same path as `java` above, and the downloaded archive has been removed.
  return install_jre_archive(archive, jres_dir, version, unpack_limits(config));
}

}  // namespace zentrix::releases
