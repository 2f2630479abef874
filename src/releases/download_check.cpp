/*
 * Computes SHA-256 and MD5 digests of files and decides with them whether a download may stay on
 * disk. One chunked loop, digest_of, serves both files opened by path and files already open; its
 * raw bytes become hexadecimal for SHA-256 and base64 for MD5. download_checked_release_object
 * fetches first and then hands over to verify_bucket_download, which picks the checksum to compare
 * with. A mismatch ends in one helper that deletes the file and reports both values.
 */
#include "releases/download_check.h"
#include "base/text.h"
#include "os/file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace zentrix::releases {

namespace fs = std::filesystem;

namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
// Runs only for a non-null handle, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The digest of what `read` gives: up to the size asked for each call, 0 at the end.
template <class Read>
Result<std::string> digest_of(const EVP_MD* md, Read read) {
  DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail(AppError::internal("digest setup failed"));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    Result<std::size_t> n = read(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    // Only a count of 0 ends the loop, so a reader may return fewer bytes than asked for without
    // cutting the digest short.
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return fail(AppError::internal("digest failed"));
  // The result is raw bytes that may include zeros, so the length is passed explicitly: 32 for
  // SHA-256, 16 for MD5.
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

Result<std::string> file_digest(const fs::path& path, const EVP_MD* md) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail(AppError::io_errno());
  return digest_of(md, [&](char* data, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::fread(data, 1, size, f.get());
    // A short count from fread means either the end of the file or an error. Without the ferror
    // test a failed read would pass for the end and give the digest of only part of the file.
    if (n < size && std::ferror(f.get())) return fail(AppError::io_errno());
    return n;
  });
}

std::string hex_of(const std::string& raw) {
  std::string hex;
  // Two digits with a leading zero for each byte, so 0x0a gives "0a" and a SHA-256 gives 64
  // characters. The unsigned type keeps bytes above 0x7f from turning negative.
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

Status mismatch(const fs::path& path, std::string_view kind, std::string_view name, std::string_view expected,
                std::string_view got) {
  // The error code is dropped on purpose: the caller should hear of the mismatch even when the
  // file could not be removed.
  std::error_code ec;
  fs::remove(path, ec);
  return fail(AppError::validation(fmt::format("{} mismatch for {} (expected {}, got {})", kind, name, expected, got)));
}

}  // namespace

Result<std::string> file_sha256_hex(const fs::path& path) {
  auto raw = file_digest(path, EVP_sha256());
  if (!raw) return fail(raw.error());
  return hex_of(*raw);
}

namespace {

std::string md5_text(const std::string& raw) {
  // Sized for an MD5: 16 bytes encode to 24 characters, and EVP_EncodeBlock adds a terminating
  // zero that its return value does not count. Longer digests need a bigger buffer, as 32 bytes
  // would take 44 characters.
  std::array<unsigned char, 32> out{};
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace

std::string md5_base64(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  return md5_text(std::string(reinterpret_cast<const char*>(digest.data()), size));
}

Result<std::string> file_md5_base64(const fs::path& path) {
  auto raw = file_digest(path, EVP_md5());
  if (!raw) return fail(raw.error());
  return md5_text(*raw);
}

namespace {

// `got` comes from hex_of and is already lower case, so only the expected value is converted. An
// empty optional means the two match.
std::optional<std::string> differing(std::string got, std::string_view expected_hex) {
  if (base::lower(expected_hex) == got) return std::nullopt;
  return got;
}

}  // namespace

Result<std::optional<std::string>> sha256_difference(const fs::path& path, std::string_view expected_hex) {
  auto got = file_sha256_hex(path);
  if (!got) return fail(got.error());
  return differing(*std::move(got), expected_hex);
}

Result<std::optional<std::string>> sha256_difference(os::StreamFile& file, std::string_view expected_hex) {
  std::uint64_t offset = 0;
  auto raw = digest_of(EVP_sha256(), [&](char* data, std::size_t size) -> Result<std::size_t> {
    // The offset lives outside the lambda and moves on by what was really read; without that every
    // call would return the first chunk again.
    auto n = file.read_at(offset, data, size);
    if (n) offset += *n;
    return n;
  });
  if (!raw) return fail(raw.error());
  return differing(hex_of(*raw), expected_hex);
}

Status verify_sha256(const fs::path& path, std::string_view expected_hex, std::string_view name) {
  auto differs = sha256_difference(path, expected_hex);
  if (!differs) return fail(differs.error());
  // The first `*` opens the Result and the second the optional, which holds the digest that was
  // found. A read error has already returned above and is not reported as a mismatch.
  if (*differs) return mismatch(path, "sha256", name, expected_hex, **differs);
  return {};
}

Status verify_md5(const fs::path& path, std::string_view expected_base64, std::string_view name) {
  auto got = file_md5_base64(path);
  if (!got) return fail(got.error());
  // Compared exactly, because upper and lower case stand for different values in base64.
  if (expected_base64 != *got) return mismatch(path, "md5", name, expected_base64, *got);
  return {};
}

Result<std::string> listed_md5(const cloud::StorageClient& client, std::string_view bucket, std::string_view object) {
  auto objects = cloud::list_bucket_objects(client, bucket, object);
  if (!objects) return fail(objects.error());
  for (const auto& o : *objects) {
    // The listing can hold other objects whose names merely begin alike, so the whole name must
    // match: "app.zip.sig" does not count for "app.zip". An entry without a hash leaves the loop
    // and ends in the same NotFound as an unlisted object.
    if (o.name != object) continue;
    if (o.md5_hash.empty()) break;
    return o.md5_hash;
  }
  return fail(AppError::not_found(fmt::format("MD5 hash of {} in the bucket listing", object)));
}

Status verify_bucket_download(const cloud::StorageClient& client, std::string_view bucket, std::string_view object,
                              const fs::path& path, const std::optional<std::string>& sha256) {
  const std::string name = cloud::object_base_name(object);
  // An empty checksum counts as none and falls through to the listing's MD5. The short name serves
  // only the messages; the listing is searched by the full object name.
  if (sha256 && !sha256->empty()) return verify_sha256(path, *sha256, name);
  auto md5 = listed_md5(client, bucket, object);
  if (!md5) {
    std::error_code ec;
    // With nothing to compare against, the file cannot be checked, so it is removed just as after
    // a mismatch.
    fs::remove(path, ec);
    return fail(md5.error());
  }
  return verify_md5(path, *md5, name);
}

Result<double> download_checked_release_object(const cloud::StorageClient& client, std::string_view object,
                                               const fs::path& destination, const std::optional<std::string>& sha256) {
  auto size_mb = cloud::download_release_object_to_file(client, object, destination);
  if (!size_mb) return fail(size_mb.error());
  // The size is handed back only after this check, so a caller that gets a number has a file whose
  // checksum matched.
  if (auto st = verify_bucket_download(client, cloud::release_bucket(), object, destination, sha256); !st) {
    return fail(st.error());
  }
  return *size_mb;
}

}  // namespace zentrix::releases
