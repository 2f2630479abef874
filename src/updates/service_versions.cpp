/*
 * Reads a module service's release listing from the bucket and fetches one listed version's JAR
 * into that service's own folder under the downloads folder. Both public functions go through the
 * same listing read, which refuses unknown services before any request. The download reuses the
 * storage client that read the listing, so one set of credentials serves both steps.
 */
#include "updates/service_versions.h"

#include <fmt/format.h>

#include "cloud/storage_client.h"
#include "config/store.h"
#include "os/file.h"
#include "os/temp_dir.h"
#include "releases/download_check.h"
#include "updates/jar_pull.h"
#include "updates/logger.h"
#include "updates/release_manifest.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {


Result<ReleaseManifest<releases::ServiceManifest>> read_listing(std::string_view service) {
  if (!is_module_service(service)) return fail(unknown_service_error(service));
  return read_release_manifest<releases::ServiceManifest>(fmt::format("services/{}/latest.json", service),
                                                          releases::parse_service_manifest);
}

// The version becomes part of a file name: a plain name only.
bool is_plain_name(std::string_view text) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  // "1.2.0" passes, while "", "a/b" and "1..2" are refused.
  return !text.empty() && text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         text.find("..") == std::string_view::npos;
}

}  // namespace

Result<releases::ServiceManifest> list_service_versions(std::string_view service) {
  auto listing = read_listing(service);
  if (!listing) return fail(listing.error());
  return std::move(listing->manifest);
}

Result<DownloadResult> download_service_jar(std::string_view service, std::string_view version) {
  // An unknown service skips this check on purpose, so that read_listing answers with its own
  // error instead of one about the version.
  if (is_module_service(service) && !is_plain_name(version)) {
    return fail(AppError::validation(fmt::format("Invalid version '{}': a version is a plain name", version)));
  }
  auto listing = read_listing(service);
  if (!listing) return fail(listing.error());
  const auto& versions = listing->manifest.versions;
  const auto entry = std::find_if(versions.begin(), versions.end(),
                                  [&](const releases::ServiceVersionInfo& v) { return v.version == version; });
  if (entry == versions.end()) {
    return fail(AppError::not_found_sentence(
        fmt::format("Version '{}' not found for service '{}'", version, service)));
  }

  const fs::path folder = downloads_dir() / service;
  if (auto made = os::create_dirs(folder); !made) return fail(made.error());
  const fs::path target = folder / fmt::format("{}-{}.jar", service, version);
  // Two downloads of the same version each write their own file; the rename publishes a
  // whole, checked JAR.
  auto work = os::PrivateTempDir::create(".download-", folder);
  if (!work) return fail(work.error());
  const fs::path part = work->path() / target.filename();
  // An entry without a digest holds an empty string; it is passed on as nullopt, meaning none was
  // given.
  const std::optional<std::string> sha256 =
      entry->sha256.empty() ? std::nullopt : std::optional<std::string>(entry->sha256);
  auto checked = releases::download_checked_release_object(
      listing->client, fmt::format("services/{}/{}", service, entry->jar), part, sha256);
  if (!checked) return fail(checked.error());
  std::error_code ec;
  // The size is taken before the rename, so a failure here still leaves an earlier JAR at the
  // target untouched.
  const auto bytes = fs::file_size(part, ec);
  if (ec) return fail(AppError::io(ec));
  fs::rename(part, target, ec);
  if (ec) return fail(AppError::io(ec));

  const double size_mb = static_cast<double>(bytes) / kBytesPerMb;
  logger()->info("Downloaded {} v{}: {:.1f} MB", service, version, size_mb);
  // The version stays empty here: download_result_to_json does not write it out.
  return DownloadResult{true, target.string(), size_mb, {}};
}

}  // namespace zentrix::updates
