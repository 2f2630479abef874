#pragma once

// The one way into Cloud Storage: a client built from the service-account key, object
// downloads into memory or into a file, and flat listings under a prefix. Every
// operation builds its own client; nothing is shared or cached between operations.
//
// Release bucket layout ({channel} = release_channel, {service} = a service name):
//   zentrix/{channel}/latest.json             the manager's release manifest
//   zentrix/{channel}/{file}                  a manager installer
//   services/{service}/latest.json            a service's version list
//   services/{service}/{jar}                  one version's JAR
//   jars/{service}/latest/meta.json           the latest build record
//   jars/{service}/latest/{service}.jar       the latest JAR of a module service
//   jars/zelv-ostrel/latest/zelv-ostrel.tar.gz, jars/brindle/latest/brindle.tar.gz
//   templates/nginx/zelv-ostrel.conf          the web application's nginx site
//   jres/jre-manifest.json, jres/{file}       Java runtimes
//   infra/infra-manifest.json, infra/{file}   infra archives and installers

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::cloud {

// Bucket names: build defaults, each with an environment override.
inline constexpr std::string_view kReleaseBucketEnv = "ZENTRIX_RELEASE_BUCKET";
inline constexpr std::string_view kBackupBucketEnv = "ZENTRIX_BACKUP_BUCKET";
inline constexpr std::string_view kProjectBucketEnv = "ZENTRIX_PROJECT_BUCKET";

inline constexpr std::string_view kStorageScope = "https://www.googleapis.com/auth/devstorage.read_write";
// For downloads that need no more than reading (message attachments).
inline constexpr std::string_view kStorageReadOnlyScope = "https://www.googleapis.com/auth/devstorage.read_only";
[[nodiscard]] std::string release_bucket();
[[nodiscard]] std::string backup_bucket();
[[nodiscard]] std::string project_bucket();

// The Cloud Storage JSON API host: $STORAGE_EMULATOR_HOST when set (as Google's client
// libraries read it; "http://" is assumed without a scheme), else the public host.
[[nodiscard]] std::string storage_endpoint();

struct BucketObject {
  std::string name;
  std::string md5_hash;  // base64, as the service reports it; empty when it reports none
  std::int64_t size = 0;
  std::int64_t generation = 0;
  friend bool operator==(const BucketObject&, const BucketObject&) = default;
};

// Issues the access tokens that a client's requests carry; shared by the requests of
// one client only. A failure's message is the reason in words.
using AccessTokenFn = std::function<Result<std::string>()>;

struct StorageClient {
  std::string endpoint;
  std::string read_base;    // "{endpoint}/storage/v1": reads and listings
  std::string upload_base;  // "{endpoint}/upload/storage/v1": uploads
  std::string iam_endpoint;
  std::shared_ptr<const AccessTokenFn> token;
};

// A client on storage_endpoint() whose requests carry the tokens `token` issues.
[[nodiscard]] StorageClient make_storage_client(AccessTokenFn token);

// Reads and decrypts the key file and sets up the token source for the Cloud Storage
// read-write scope (the first token is fetched here, so a refused key fails now).
[[nodiscard]] Result<StorageClient> build_gcs_client(const std::filesystem::path& credentials_path);
// The same, with the key file the configuration names (an error when it names none).
[[nodiscard]] Result<StorageClient> build_gcs_client(const config::ZentrixConfig& config);

[[nodiscard]] Result<std::string> download_object(const StorageClient& client, std::string_view bucket,
                                                  std::string_view object);
[[nodiscard]] Result<std::string> download_release_object(const StorageClient& client, std::string_view object);

// Writes the object to `destination` (parents created) and returns its size in MB
// (bytes / 1024²). The body is streamed to the file as it arrives; a download that
// fails part-way leaves no file behind.
[[nodiscard]] Result<double> download_object_to_file(const StorageClient& client, std::string_view bucket,
                                                     std::string_view object,
                                                     const std::filesystem::path& destination);
[[nodiscard]] Result<double> download_release_object_to_file(const StorageClient& client, std::string_view object,
                                                             const std::filesystem::path& destination);

// Called as the body arrives with the bytes written so far and the total the answer
// announces (0 when it announces none).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// The same download, reporting its progress.
[[nodiscard]] Result<double> download_object_to_file(const StorageClient& client, std::string_view bucket,
                                                     std::string_view object,
                                                     const std::filesystem::path& destination,
                                                     const DownloadProgress& progress);

// The same download into the new file `name` of an open folder, made relative to it
// (nothing already at the name is written over or through).
[[nodiscard]] Result<double> download_object_into(const StorageClient& client, std::string_view bucket,
                                                  std::string_view object, const os::OpenFolder& folder,
                                                  std::string_view name, const DownloadProgress& progress);

// Hands the object's bytes to `on_chunk` as they arrive, holding none of them; a false
// from `on_chunk` ends the download (the caller knows why). A download that cannot be
// opened is GcsConnection "GCS stream download failed: {}", one that breaks off after
// bytes arrived "download stream error: {}".
using ChunkSink = std::function<bool(std::string_view chunk)>;
[[nodiscard]] Status stream_object(const StorageClient& client, std::string_view bucket, std::string_view object,
                                   const ChunkSink& on_chunk);

// The service's refusal of a download, as it sent it.
struct StorageRefusal {
  long status = 0;
  std::string body;
};
// The same stream, but an answer outside 2xx is handed back as its status and body
// (nothing reached `on_chunk`) for a caller that shows the service's own words. With
// `goog_hash`, the object's checksums as the service sent them ("crc32c=...,md5=...", its
// x-goog-hash headers joined) are put there; empty when it sent none.
[[nodiscard]] Result<std::optional<StorageRefusal>> stream_object_unless_refused(
    const StorageClient& client, std::string_view bucket, std::string_view object, const ChunkSink& on_chunk,
    std::string* goog_hash = nullptr);

// Every object whose name begins with `prefix`, at any depth, in the service's order;
// folder placeholders (names ending in "/") are left out.
[[nodiscard]] Result<std::vector<BucketObject>> list_bucket_objects(const StorageClient& client,
                                                                    std::string_view bucket, std::string_view prefix);

// Stores one object (media upload), replacing one of that name. The bytes come from
// `data`, or are streamed from the file `source` so that a large archive never sits in
// memory whole. Failure: GcsConnection "GCS upload failed: {}".
[[nodiscard]] Status upload_object(const StorageClient& client, std::string_view bucket, std::string_view object,
                                   std::string data, std::string_view content_type);
[[nodiscard]] Status upload_object_from_file(const StorageClient& client, std::string_view bucket,
                                             std::string_view object, const std::filesystem::path& source,
                                             std::string_view content_type);

// The last "/"-separated part of an object name, for use as a local file name; empty
// when that part is empty, "." or "..".
[[nodiscard]] std::string object_base_name(std::string_view object);

}  // namespace zentrix::cloud
