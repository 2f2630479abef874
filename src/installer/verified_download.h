#pragma once

// One streamed download of an infra artefact from the release bucket, checked before
// anyone runs or keeps it: against the manifest's SHA-256, else against the MD5 the
// bucket lists for the object. With neither nothing is downloaded. The digest is taken
// as the bytes arrive; no file is ever held in memory whole.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "cloud/storage_client.h"
#include "error/app_error.h"
#include "releases/manifests.h"

namespace zentrix::installer {

// Called after each piece with the bytes received so far and the object's listed size
// (0 when the listing does not give it).
using ByteProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Streams the artefact into the new owner-only file `destination`. Failures: Validation
// when there is no checksum to compare ("no checksum for {file}: …", nothing downloaded)
// or the bytes do not match ("sha256 mismatch for {file} (expected {}, got {})", the file
// deleted); GcsConnection for the transfer; Io for the file. Returns the bytes written.
[[nodiscard]] Result<std::uint64_t> download_verified(const cloud::StorageClient& client,
                                                      const releases::InfraArtifact& artifact,
                                                      const std::filesystem::path& destination,
                                                      const ByteProgress& progress);

}  // namespace zentrix::installer
