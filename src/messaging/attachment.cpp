#include "messaging/attachment.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/crc32c.h"
#include "base/text.h"

#include "base/json_write.h"
#include "cloud/storage_client.h"
#include "cloud/token_source.h"
#include "config/store.h"
#include "firestore/client.h"
#include "net/http_client.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/temp_dir.h"

namespace zentrix::messaging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScheme = "gs://";

// The characters Cloud Storage allows in a bucket name. Anything else (a "?", a "#", a
// "/" smuggled in by other means) would change which request is sent.
bool valid_bucket_name(std::string_view bucket) {
  for (const char c : bucket) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A read-only token for the key file the configuration names. Every failure here is an
// authentication failure to the operator.
Result<std::string> read_only_storage_token() {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  if (!config->gcs_credentials_path || config->gcs_credentials_path->empty()) {
    return fail(AppError::firestore_auth("GCS credentials path not configured."));
  }
  auto source = cloud::create_token_source(*config->gcs_credentials_path, cloud::kStorageReadOnlyScope);
  if (!source) return fail(source.error());
  return cloud::fetch_access_token(*source);
}

constexpr std::uint64_t kMiB = 1024 * 1024;
// An attachment larger than this is not taken, and a download stops rather than leave
// less than the reserve free on the disk (it holds the databases too).
constexpr std::uint64_t kDefaultMaxBytes = 2048 * kMiB;
constexpr std::uint64_t kDefaultFreeReserve = 1024 * kMiB;
// How often, in bytes received, the free space is looked at again.
constexpr std::uint64_t kSpaceCheckEvery = 64 * kMiB;

std::uint64_t bytes_setting(std::string_view name, std::uint64_t fallback) {
  const auto text = os::env_value(name);
  if (!text || text->empty()) return fallback;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc{} && end == text->data() + text->size() ? value : fallback;
}

std::uint64_t mib(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// Why the folder cannot take more, or none.
std::optional<std::string> short_of_space(const fs::path& folder, std::uint64_t reserve) {
  std::error_code ec;
  const auto space = fs::space(folder, ec);
  if (ec || space.available >= reserve) return std::nullopt;
  return fmt::format("not enough free space in {}: {} MB free, {} MB must stay free", folder.string(),
                     space.available / kMiB, mib(reserve));
}

// The object's bytes as they arrive, against its checksums and the limits.
class Received {
 public:
  Received() : md5_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr); }

  void add(std::string_view chunk) {
    size_ += chunk.size();
    crc_.update(chunk);
    EVP_DigestUpdate(md5_.get(), chunk.data(), chunk.size());
  }
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // The mismatch with the service's checksums ("crc32c=...,md5=..."), or none. Either is
  // enough; an answer without any cannot be checked.
  [[nodiscard]] std::optional<std::string> mismatch(std::string_view goog_hash) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md5_.get(), digest, &n);
    const std::string md5 = base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
    const std::string crc = base::crc32c_base64(crc_.value());
    for (std::string_view rest = goog_hash; !rest.empty();) {
      const auto comma = rest.find(',');
      const std::string_view item = base::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = item.substr(0, eq);
      const std::string_view expected = item.substr(eq + 1);
      const std::string* got = name == "crc32c" ? &crc : name == "md5" ? &md5 : nullptr;
      if (got != nullptr && *got != expected) {
        return fmt::format("{} mismatch (expected {}, got {})", name, expected, *got);
      }
    }
    return std::nullopt;
  }

 private:
  struct FreeCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::uint64_t size_ = 0;
  base::Crc32c crc_;
  std::unique_ptr<EVP_MD_CTX, FreeCtx> md5_;
};

// Streams the object into a private folder beside `target` and renames the whole file
// into place once it matches the checksums the service sent; the folder goes with
// whatever a broken, refused or damaged transfer left in it. The text of a download that
// was not taken (too large, no room, damaged) is the error of the result.
Result<std::optional<std::string>> stream_into(const cloud::StorageClient& client, const GsUrl& url,
                                               const fs::path& target) {
  const std::uint64_t max_bytes = bytes_setting("ZENTRIX_ATTACHMENT_MAX_BYTES", kDefaultMaxBytes);
  const std::uint64_t reserve = bytes_setting("ZENTRIX_ATTACHMENT_FREE_RESERVE_BYTES", kDefaultFreeReserve);
  if (auto short_of = short_of_space(target.parent_path(), reserve)) return short_of;
  auto work = os::PrivateTempDir::create(".download-", target.parent_path());
  if (!work) return fail(work.error());
  const fs::path partial = work->path() / target.filename();
  auto file = os::StreamFile::create_private(partial);
  if (!file) return fail(file.error());
  std::optional<AppError> write_error;
  std::optional<std::string> not_taken;
  Received received;
  std::string goog_hash;
  auto streamed = cloud::stream_object_unless_refused(
      client, url.bucket, url.object,
      [&](std::string_view chunk) {
        const std::uint64_t before = received.size();
        received.add(chunk);
        if (received.size() > max_bytes) {
          not_taken = fmt::format("the attachment is larger than the {} MB limit", mib(max_bytes));
          return false;
        }
        if (before / kSpaceCheckEvery != received.size() / kSpaceCheckEvery) {
          if ((not_taken = short_of_space(target.parent_path(), reserve + chunk.size()))) return false;
        }
        if (auto written = file->write_all(chunk); !written) {
          write_error = written.error();
          return false;
        }
        return true;
      },
      &goog_hash);
  if (write_error) return fail(*write_error);
  if (not_taken) return not_taken;
  if (!streamed) return fail(streamed.error());
  if (const auto& refusal = *streamed) {
    return fmt::format("GCS download failed ({}): {}", net::status_text(refusal->status), refusal->body);
  }
  if (auto damaged = received.mismatch(goog_hash)) {
    return fmt::format("the download does not match the stored object ({}); it was not kept", *damaged);
  }
  if (auto synced = file->sync(); !synced) return fail(synced.error());
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) return fail(AppError::io(ec));
  return std::optional<std::string>{};
}

}  // namespace

nlohmann::ordered_json download_result_to_json(const DownloadResult& result) {
  return {{"success", result.success},
          {"file_path", base::optional_json(result.file_path)},
          {"error", base::optional_json(result.error)}};
}

Result<GsUrl> parse_gs_url(std::string_view url) {
  if (!url.starts_with(kScheme)) {
    return fail(AppError::validation(fmt::format("Invalid GCS URL (must start with gs://): {}", url)));
  }
  const std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return fail(AppError::validation(fmt::format("Invalid GCS URL (no object path): {}", url)));
  }
  GsUrl parsed{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (parsed.bucket.empty() || parsed.object.empty()) {
    return fail(AppError::validation(fmt::format("Invalid GCS URL (empty bucket or path): {}", url)));
  }
  if (!valid_bucket_name(parsed.bucket)) {
    return fail(AppError::validation(fmt::format("Invalid GCS URL (bad bucket name): {}", url)));
  }
  return parsed;
}

std::string attachment_file_name(std::string_view object, std::uint32_t index) {
  std::string name = cloud::object_base_name(object);
  if (name.empty()) name = fmt::format("attachment_{}", index);
  return name;
}

Result<DownloadResult> download_attachment(std::string_view message_id, std::uint32_t attachment_index,
                                           std::string_view file_url) {
  auto url = parse_gs_url(file_url);
  if (!url) return fail(url.error());
  // The id names a folder under downloads: it must be one plain segment, as it is in
  // the inbox's document path.
  if (auto id = firestore::document_path({message_id}); !id) return fail(id.error());
  const fs::path folder = config::base_dir() / "downloads" / std::string(message_id);
  const fs::path target = folder / attachment_file_name(url->object, attachment_index);

  if (auto made = os::create_dirs(folder); !made) return fail(made.error());
  auto token = read_only_storage_token();
  if (!token) return fail(token.error());
  const auto client = cloud::make_storage_client([token = *token]() -> Result<std::string> { return token; });

  auto not_taken = stream_into(client, *url, target);
  if (!not_taken) return fail(not_taken.error());
  if (*not_taken) return DownloadResult{false, std::nullopt, *not_taken};
  return DownloadResult{true, target.string(), std::nullopt};
}

}  // namespace zentrix::messaging
