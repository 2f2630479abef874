/*
 * Fetches one release object into a file and accepts it only when its digest matches a checksum
 * known beforehand. The bucket listing is asked first, because it supplies the total for progress
 * and the MD5 used when the manifest has no SHA-256. Each chunk then goes to the file, the digest
 * and the progress callback in that order. The digest can be compared only after the stream has
 * ended and the file is synced, and a mismatch removes the file.
 */
#include "installer/verified_download.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "os/file.h"

namespace zentrix::installer {

namespace fs = std::filesystem;

namespace {

struct Listed {
  std::uint64_t size = 0;
  std::string md5_base64;
};

// What the listing says of exactly this object; nothing when it cannot be listed.
Listed listed(const cloud::StorageClient& client, const std::string& object) {
  // Starts as size 0 and an empty MD5, and stays so when the listing fails or holds no entry of
  // exactly this name; the caller reads the empty MD5 as "no checksum here".
  Listed facts;
  auto objects = cloud::list_bucket_objects(client, cloud::release_bucket(), object);
  if (!objects) return facts;
  for (const auto& o : *objects) {
    if (o.name != object) continue;
    facts.size = o.size > 0 ? static_cast<std::uint64_t>(o.size) : 0;
    facts.md5_base64 = o.md5_hash;
    break;
  }
  return facts;
}

// Running hash over chunks of any length. Call finish once, after the last update: it finalises
// the context, which then takes no more data.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), raw.data(), &size);
    // The length is passed explicitly because raw digest bytes may include zeros.
    return std::string(reinterpret_cast<const char*>(raw.data()), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string hex(std::string_view raw) {
  std::string out;
  // The unsigned type keeps bytes above 0x7f from turning negative, and the padding keeps two
  // digits per byte: 0x0a gives "0a".
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string base64(std::string_view raw) {
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL that its
  // return value leaves out. A 16-byte MD5 gives 24 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

Result<std::uint64_t> download_verified(const cloud::StorageClient& client, const releases::InfraArtifact& artifact,
                                        const fs::path& destination, const ByteProgress& progress) {
  const Listed facts = listed(client, artifact.object_path);
  const bool by_sha256 = artifact.sha256 && !artifact.sha256->empty();
  if (!by_sha256 && facts.md5_base64.empty()) {
    return fail(AppError::validation(fmt::format(
        "no checksum for {}: the manifest gives no SHA-256 and the bucket lists no MD5", artifact.file)));
  }

  auto file = os::StreamFile::create_private(destination);
  if (!file) return fail(file.error());
  Digest digest(by_sha256 ? EVP_sha256() : EVP_md5());
  std::uint64_t received = 0;
  std::optional<AppError> write_error;
  auto streamed = cloud::stream_object(client, cloud::release_bucket(), artifact.object_path,
                                       [&](std::string_view chunk) {
                                         // The error is kept outside the callback, since returning
                                         // false only tells the stream to stop. A chunk that was
                                         // not written is neither hashed nor counted.
                                         if (auto w = file->write_all(chunk); !w) {
                                           write_error = w.error();
                                           return false;
                                         }
                                         digest.update(chunk);
                                         received += chunk.size();
                                         if (progress) progress(received, facts.size);
                                         return true;
                                       });
  // Checked before the stream's own result, so that a transfer stopped by a failed write is
  // reported as the file's error.
  if (write_error) return fail(*write_error);
  if (!streamed) return fail(streamed.error());
  if (auto synced = file->sync(); !synced) return fail(synced.error());

  const std::string raw = digest.finish();
  if (by_sha256) {
    const std::string got = hex(raw);
    // hex gives lower case, so the manifest's value is lowered before comparing. The Base64 MD5
    // below is compared as it stands, because case carries meaning there.
    if (base::lower(*artifact.sha256) != got) {
      remove_quietly(destination);
      return fail(AppError::validation(
          fmt::format("sha256 mismatch for {} (expected {}, got {})", artifact.file, *artifact.sha256, got)));
    }
  } else if (const std::string got = base64(raw); got != facts.md5_base64) {
    remove_quietly(destination);
    return fail(AppError::validation(
        fmt::format("md5 mismatch for {} (expected {}, got {})", artifact.file, facts.md5_base64, got)));
  }
  return received;
}

}  // namespace zentrix::installer
