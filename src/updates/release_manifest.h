#pragma once

// A release manifest read from the release bucket with the configured credentials, kept with
// the client that read it: what the manifest names is downloaded through the same client.

#include <string_view>
#include <utility>

#include "cloud/storage_client.h"
#include "config/store.h"
#include "error/app_error.h"

namespace zentrix::updates {

template <class Manifest>
struct ReleaseManifest {
  cloud::StorageClient client;
  Manifest manifest;
};

// `parse` reads the object's bytes into the manifest (a base::ReadResult).
template <class Manifest, class Parse>
Result<ReleaseManifest<Manifest>> read_release_manifest(std::string_view object, Parse parse) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  auto client = cloud::build_gcs_client(*config);
  if (!client) return fail(client.error());
  auto bytes = cloud::download_release_object(*client, object);
  if (!bytes) return fail(bytes.error());
  auto manifest = parse(*bytes);
  if (!manifest) return fail(AppError::json(manifest.error()));
  return ReleaseManifest<Manifest>{*std::move(client), *std::move(manifest)};
}

}  // namespace zentrix::updates
