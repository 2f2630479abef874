#pragma once

// Downloaded code (runtimes, servers, bundles, installers) is checked before it is
// unpacked or run: against the SHA-256 its manifest gives, else against the MD5 that
// Cloud Storage lists for the object. A mismatch deletes the download.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "cloud/storage_client.h"

namespace zentrix::os {
class StreamFile;
}

namespace zentrix::releases {

// Lower-case hexadecimal SHA-256 of the file's bytes.
[[nodiscard]] Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// MD5 of `bytes` as Cloud Storage writes it (base64).
[[nodiscard]] std::string md5_base64(std::string_view bytes);
// MD5 of the file's bytes as Cloud Storage writes it (base64).
[[nodiscard]] Result<std::string> file_md5_base64(const std::filesystem::path& path);

// The file's SHA-256 (lower-case hex) when it differs from `expected_hex`, compared
// without regard to letter case; none when they match.
[[nodiscard]] Result<std::optional<std::string>> sha256_difference(const std::filesystem::path& path,
                                                                   std::string_view expected_hex);
// The same for a file held open, read from its start whatever its position.
[[nodiscard]] Result<std::optional<std::string>> sha256_difference(os::StreamFile& file,
                                                                   std::string_view expected_hex);

// Compares without regard to letter case. Mismatch: Validation
// "sha256 mismatch for {name} (expected {}, got {})", and the file is deleted.
[[nodiscard]] Status verify_sha256(const std::filesystem::path& path, std::string_view expected_hex,
                                   std::string_view name);
// Mismatch: Validation "md5 mismatch for {name} (expected {}, got {})", and the file is deleted.
[[nodiscard]] Status verify_md5(const std::filesystem::path& path, std::string_view expected_base64,
                                std::string_view name);

// The MD5 that the listing gives for exactly `object`; NotFound when the object is not
// listed or the service reports no MD5 for it.
[[nodiscard]] Result<std::string> listed_md5(const cloud::StorageClient& client, std::string_view bucket,
                                             std::string_view object);

// Checks a file downloaded from `bucket`/`object`: against `sha256` when given, else
// against the listing's MD5. Any failure (no checksum to compare, mismatch) deletes it.
[[nodiscard]] Status verify_bucket_download(const cloud::StorageClient& client, std::string_view bucket,
                                            std::string_view object, const std::filesystem::path& path,
                                            const std::optional<std::string>& sha256);

// Downloads `object` from the release bucket to `destination` and checks it as
// verify_bucket_download does; returns its size in MB. A download that fails or does not
// check out leaves no file behind.
[[nodiscard]] Result<double> download_checked_release_object(const cloud::StorageClient& client, std::string_view object,
                                                             const std::filesystem::path& destination,
                                                             const std::optional<std::string>& sha256);

}  // namespace zentrix::releases
