#include "messaging/attachment.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/json_write.h"
#include "cloud/storage_client.h"
#include "cloud/token_source.h"
#include "config/store.h"
#include "firestore/client.h"
#include "net/http_client.h"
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

// Streams the object into a private folder beside `target` and renames the whole file
// into place; the folder goes with whatever a broken transfer left in it.
Result<std::optional<cloud::StorageRefusal>> stream_into(const cloud::StorageClient& client, const GsUrl& url,
                                                         const fs::path& target) {
  auto work = os::PrivateTempDir::create(".download-", target.parent_path());
  if (!work) return fail(work.error());
  const fs::path partial = work->path() / target.filename();
  auto file = os::StreamFile::create_private(partial);
  if (!file) return fail(file.error());
  std::optional<AppError> write_error;
  auto streamed = cloud::stream_object_unless_refused(client, url.bucket, url.object, [&](std::string_view chunk) {
    if (auto written = file->write_all(chunk); !written) {
      write_error = written.error();
      return false;
    }
    return true;
  });
  if (write_error) return fail(*write_error);
  if (!streamed) return fail(streamed.error());
  if (*streamed) return streamed;
  if (auto synced = file->sync(); !synced) return fail(synced.error());
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) return fail(AppError::io(ec));
  return std::optional<cloud::StorageRefusal>{};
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

  auto refused = stream_into(client, *url, target);
  if (!refused) return fail(refused.error());
  if (const auto& refusal = *refused) {
    return DownloadResult{false, std::nullopt,
                          fmt::format("GCS download failed ({}): {}", net::status_text(refusal->status), refusal->body)};
  }
  return DownloadResult{true, target.string(), std::nullopt};
}

}  // namespace zentrix::messaging
