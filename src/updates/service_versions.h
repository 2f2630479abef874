#pragma once

// The released versions of a module service ("services/{service}/latest.json" of the
// release bucket), and one version's JAR fetched into the downloads folder for the user
// to keep or install by hand. Neither touches the jars directory or a manifest.

#include <string_view>

#include "error/app_error.h"
#include "releases/manifests.h"
#include "updates/self_update.h"

namespace zentrix::updates {

// Module services only (the "Unknown service" text of the pulls).
[[nodiscard]] Result<releases::ServiceManifest> list_service_versions(std::string_view service);

// Saves the version's JAR as "{downloads}/{service}/{service}-{version}.jar". A version
// that is not a plain name is refused before anything is asked; the JAR arrives in a
// private folder beside the target, is checked against the entry's SHA-256 (else the
// listing's MD5) and only then replaces an earlier file of that name, which a failed or
// mismatched download leaves as it was.
[[nodiscard]] Result<DownloadResult> download_service_jar(std::string_view service, std::string_view version);

}  // namespace zentrix::updates
