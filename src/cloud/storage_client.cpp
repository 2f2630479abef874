/*
 * Reads, writes and lists objects through the JSON API of Google Cloud Storage. A StorageClient
 * carries the base URLs and a shared token function; the build functions load the credentials,
 * prove them by fetching one token and then wrap the token source behind a mutex. Requests go
 * through exchange, which adds the bearer token, and mostly through send, which also turns a
 * refusing status into an error. The public functions build the URL, choose where the bytes go
 * (memory, file or callback) and turn a 404 on reads and listings into a not-found error instead
 * of a connection error.
 */
#include "cloud/storage_client.h"

#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url_text.h"
#include "net/http_client.h"
#include "cloud/token_source.h"
#include "os/environment.h"
#include "secret/credentials.h"

namespace zentrix::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPublicEndpoint = "https://storage.googleapis.com";
constexpr std::string_view kIamEndpoint = "https://iamcredentials.googleapis.com";

// Object and bucket names go into one path segment each ("/" becomes %2F), and
// query values are encoded the same way.
std::string encode(std::string_view s) { return base::percent_encode(s); }

// Reads an integer that may arrive as a JSON number or as decimal text, so both 1024 and "1024"
// give 1024. A missing key, another JSON type or text that does not start with a number gives 0,
// so a caller cannot tell these from a real zero.
std::int64_t number_field(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return 0;
  // The JSON API writes 64-bit numbers as strings.
  const auto& s = it->get_ref<const std::string&>();
  std::int64_t v = 0;
  // The error code is not looked at: from_chars leaves v at 0 when nothing parses or the number
  // overflows, and stops at the first character that is not a digit.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The service's own words for a refused request: its error message when the body is
// Google's error JSON, else the body itself.
std::string refusal_text(const net::HttpResponse& r) {
  // The raw body is the fallback. It is replaced only when error.message exists and is a string,
  // so a body that is HTML, plain text or empty comes through the catch below unchanged.
  std::string detail = r.body;
  try {
    auto j = nlohmann::json::parse(r.body);
    if (j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
        j["error"]["message"].is_string()) {
      detail = j["error"]["message"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  const std::string status = net::status_text(r.status);
  // An empty body leaves the status text alone, without a dangling colon.
  return detail.empty() ? status : fmt::format("{}: {}", status, detail);
}

// One authorised exchange, whatever status it answers; the failure is the text that
// follows the caller's prefix.
// The error's message is that text; a local file that could not be written is an Io error.
std::optional<AppError> exchange(const StorageClient& client, net::HttpRequest& request,
                                 net::HttpResponse& response) {
  // The token is asked for anew for each request, so a client that lives long does not hold on to
  // an expired one.
  auto token = (*client.token)();
  if (!token) return token.error();
  request.bearer_token = *token;
  request.total_timeout = std::chrono::milliseconds(0);  // large objects on slow links take as long as they take
  auto r = net::http_request(request);
  if (!r) return r.error();
  // The response is written only once the server has answered. After a token or transport failure
  // it stays as the caller passed it in.
  response = std::move(*r);
  return std::nullopt;
}

// The same; a refusal is a failure too.
std::optional<AppError> send(const StorageClient& client, net::HttpRequest& request, net::HttpResponse& response) {
  if (auto error = exchange(client, request, response)) return error;
  // By now the response is already filled, which lets callers look at its status for a 404 even
  // though they got an error back.
  if (!response.ok()) return AppError::network(refusal_text(response));
  return std::nullopt;
}

// Not found (404): the object, or its bucket, is not there. Said so, rather than as a
// connection failure that a check of the credentials would not mend.
constexpr long kNotFound = 404;

AppError missing_object(std::string_view bucket, std::string_view object) {
  return AppError::not_found_sentence(
      fmt::format("The file '{}' is not in cloud storage (bucket '{}').", object, bucket));
}

// alt=media asks for the object's content; without it the API answers with the object's metadata
// as JSON. An object "x/y.sql" in bucket "b" gives the path "/b/b/o/x%2Fy.sql?alt=media" after the
// read base.
std::string media_url(const StorageClient& client, std::string_view bucket, std::string_view object) {
  return fmt::format("{}/b/{}/o/{}?alt=media", client.read_base, encode(bucket), encode(object));
}

}  // namespace

std::string release_bucket() { return os::env_or(kReleaseBucketEnv, "zelv-zentrix-releases"); }
std::string backup_bucket() { return os::env_or(kBackupBucketEnv, "zelv-zentrix-backups"); }
std::string project_bucket() { return os::env_or(kProjectBucketEnv, "zelv-zentrix.appspot.com"); }

std::string storage_endpoint() {
  std::string host = os::env_or("STORAGE_EMULATOR_HOST");
  if (host.empty()) return std::string(kPublicEndpoint);
  if (host.find("://") == std::string::npos) host = "http://" + host;
  while (host.ends_with('/')) host.pop_back();
  return host;
}

StorageClient make_storage_client(AccessTokenFn token) {
  StorageClient c;
  c.endpoint = storage_endpoint();
  c.read_base = c.endpoint + "/storage/v1";
  c.upload_base = c.endpoint + "/upload/storage/v1";
  // This address is fixed: the emulator setting changes only the storage URLs above.
  c.iam_endpoint = std::string(kIamEndpoint);
  // Held through a shared pointer to const, so copies of the client use one and the same token
  // function.
  c.token = std::make_shared<const AccessTokenFn>(std::move(token));
  return c;
}

Result<StorageClient> build_gcs_client(const config::ZentrixConfig& config) {
  auto credentials = secret::require_credentials_path(config);
  if (!credentials) return fail(credentials.error());
  return build_gcs_client(fs::path(*credentials));
}

// Every failure here, from reading the file to getting the first token, comes back as a
// gcs_connection error. The first token is fetched before the client is handed out, so unusable
// credentials show up here and not in the middle of a later transfer.
Result<StorageClient> build_gcs_client(const fs::path& credentials_path) {
  auto text = secret::read_encrypted_credentials(credentials_path);
  if (!text) return fail(AppError::gcs_connection(fmt::format("Failed to load credentials: {}", text.error().to_string())));
  auto credentials = cloud::parse_google_credentials(*text);
  if (!credentials) return fail(AppError::gcs_connection(fmt::format("Failed to load credentials: {}", credentials.error())));

  auto source = cloud::TokenSource::create(*std::move(credentials), std::string(kStorageScope));
  // A failure to create the source and a failure to get a token are folded into one result, so
  // both pass through the same sorting of messages below.
  TextResult<std::string> first =
      source ? source->token() : TextResult<std::string>(std::unexpected(source.error()));
  if (!first) {
    const std::string& why = first.error();
    // The text of the error decides which message the user sees. One containing "invalid_grant"
    // gets the long explanation about the key and the clock; one without any of these markers,
    // such as a failed connection, falls through to the plain message after the loop. Changing the
    // wording in the token source can therefore change the advice given here.
    for (std::string_view marker : {"access_token", "decoding response body", "invalid_grant", "unauthorized_client"}) {
      if (why.find(marker) == std::string::npos) continue;
      return fail(AppError::gcs_connection(fmt::format(
          "Google rejected the service-account credentials while obtaining an access token ({}). Likely causes: "
          "(1) the GCS service-account key is invalid, expired, or revoked — re-download it from GCP and re-import "
          "it in Settings; or (2) this machine's date/time is wrong — a skewed system clock makes the signed "
          "token invalid, so check the date, time, and timezone.",
          why)));
    }
    return fail(AppError::gcs_connection(fmt::format("Failed to configure GCS client: {}", why)));
  }

  // The client's requests share the one source; it renews the token when it runs low.
  struct Shared {
    // Built in place by make_shared, because the mutex can be neither copied nor moved.
    explicit Shared(cloud::TokenSource s) : source(std::move(s)) {}
    std::mutex mutex;
    cloud::TokenSource source;
  };
  auto shared = std::make_shared<Shared>(*std::move(source));
  // The lambda owns a share of the source, which keeps it alive as long as some copy of the client
  // still holds the token function.
  return make_storage_client([shared]() -> Result<std::string> {
    // Held for the whole token call, so threads that share the client take turns and a second one
    // waits while the first is renewing.
    std::lock_guard lock(shared->mutex);
    auto token = shared->source.token();
    if (!token) return fail(AppError::gcs_connection(token.error()));
    return *token;
  });
}

// The whole object ends up in memory; the file and stream variants below suit large ones.
Result<std::string> download_object(const StorageClient& client, std::string_view bucket, std::string_view object) {
  net::HttpRequest request;
  request.url = media_url(client, bucket, object);
  net::HttpResponse response;
  if (auto error = send(client, request, response)) {
    if (response.status == kNotFound) return fail(missing_object(bucket, object));
    return fail(AppError::gcs_connection(fmt::format("GCS download failed: {}", error->message)));
  }
  return std::move(response.body);
}

Result<std::string> download_release_object(const StorageClient& client, std::string_view object) {
  return download_object(client, release_bucket(), object);
}

Result<double> download_object_to_file(const StorageClient& client, std::string_view bucket, std::string_view object,
                                       const fs::path& destination) {
  // An empty DownloadProgress tests false later on, so no progress hook is installed.
  return download_object_to_file(client, bucket, object, destination, DownloadProgress{});
}

namespace {

// Shared by both ways of naming a target: a plain path with a null folder, or a path together with
// the already opened folder it lies in. Returns the size received in MiB, so 3145728 bytes give
// 3.0.
Result<double> download_to_file(const StorageClient& client, std::string_view bucket, std::string_view object,
                                const fs::path& destination, const os::OpenFolder* folder,
                                const DownloadProgress& progress) {
  net::HttpRequest request;
  request.url = media_url(client, bucket, object);
  request.download_to = destination;
  request.download_in = folder;
  if (progress) {
    // Capturing by reference is enough because the request does not outlive this call. The wrapper
    // returns true every time, so a progress callback has no say in whether the download goes on.
    request.progress = [&progress](std::uint64_t done, std::uint64_t total) {
      progress(done, total);
      return true;
    };
  }
  net::HttpResponse response;
  if (auto error = send(client, request, response)) {
    // A full or failing local disk is no connection problem, and retrying the cloud will not help.
    if (error->kind == ErrorKind::Io) return fail(*std::move(error));
    if (response.status == kNotFound) return fail(missing_object(bucket, object));
    return fail(AppError::gcs_connection(fmt::format("GCS download failed: {}", error->message)));
  }
  return static_cast<double>(response.bytes_received) / (1024.0 * 1024.0);
}

}  // namespace

Result<double> download_object_to_file(const StorageClient& client, std::string_view bucket, std::string_view object,
                                       const fs::path& destination, const DownloadProgress& progress) {
  // A bare file name has an empty parent path, and there is then no folder to create. Folders that
  // already exist are not an error.
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
  }
  return download_to_file(client, bucket, object, destination, nullptr, progress);
}

Result<double> download_object_into(const StorageClient& client, std::string_view bucket, std::string_view object,
                                    const os::OpenFolder& folder, std::string_view name,
                                    const DownloadProgress& progress) {
  // No folders are created here, unlike in the path variant: the caller has already opened the
  // target folder.
  return download_to_file(client, bucket, object, folder.path() / name, &folder, progress);
}

Status stream_object(const StorageClient& client, std::string_view bucket, std::string_view object,
                     const ChunkSink& on_chunk) {
  auto streamed = stream_object_unless_refused(client, bucket, object, on_chunk);
  if (!streamed) return fail(streamed.error());
  if (const auto& refusal = *streamed) {
    if (refusal->status == kNotFound) return fail(missing_object(bucket, object));
    // The refusal is put back into a response so that refusal_text can word it as it does for the
    // other requests.
    net::HttpResponse refused;
    refused.status = refusal->status;
    refused.body = refusal->body;
    return fail(AppError::gcs_connection(fmt::format("GCS stream download failed: {}", refusal_text(refused))));
  }
  return {};
}

// Has three outcomes: an error when the exchange itself failed, a StorageRefusal with status and
// body when the server answered with a refusing status, and nullopt when the object was streamed.
// It calls exchange and not send because send would flatten the refusal into a text and lose the
// status.
Result<std::optional<StorageRefusal>> stream_object_unless_refused(const StorageClient& client, std::string_view bucket,
                                                                   std::string_view object, const ChunkSink& on_chunk,
                                                                   std::string* goog_hash) {
  net::HttpRequest request;
  request.url = media_url(client, bucket, object);
  std::uint64_t received = 0;
  request.on_body_chunk = [&](std::string_view chunk) {
    // Counted before the sink runs, so a chunk that the sink turns down still counts as received.
    received += chunk.size();
    return on_chunk(chunk);
  };
  net::HttpResponse response;
  if (auto error = exchange(client, request, response)) {
    // Zero bytes received means the stream never started; anything above that means it broke off
    // midway, when the sink may already have used part of the object. The text is chosen at run
    // time, hence fmt::runtime.
    const char* what = received == 0 ? "GCS stream download failed: {}" : "download stream error: {}";
    return fail(AppError::gcs_connection(fmt::format(fmt::runtime(what), error->message)));
  }
  if (!response.ok()) return StorageRefusal{response.status, std::move(response.body)};
  if (goog_hash != nullptr) {
    // Reached only on success; after a refusal or an error the caller's string keeps its old
    // content. Two headers "crc32c=A" and "md5=B" are joined to "crc32c=A,md5=B".
    goog_hash->clear();
    // The service may send one header per checksum.
    for (const auto& [name, value] : response.headers) {
      if (!base::iequals(name, "x-goog-hash")) continue;
      if (!goog_hash->empty()) *goog_hash += ',';
      *goog_hash += value;
    }
  }
  return std::nullopt;
}

Result<double> download_release_object_to_file(const StorageClient& client, std::string_view object,
                                                const fs::path& destination) {
  return download_object_to_file(client, release_bucket(), object, destination);
}

namespace {

// Expects the request to carry its data already, either as body or as upload_from, and adds the
// rest. With uploadType=media the request body is just the object's bytes, so the object name has
// to travel in the query.
Status upload(const StorageClient& client, std::string_view bucket, std::string_view object,
              net::HttpRequest& request, std::string_view content_type) {
  request.method = "POST";
  request.url = fmt::format("{}/b/{}/o?uploadType=media&name={}", client.upload_base, encode(bucket), encode(object));
  request.headers.emplace_back("Content-Type", std::string(content_type));
  net::HttpResponse response;
  if (auto error = send(client, request, response)) {
    return fail(AppError::gcs_connection(fmt::format("GCS upload failed: {}", error->message)));
  }
  return {};
}

}  // namespace

Status upload_object(const StorageClient& client, std::string_view bucket, std::string_view object, std::string data,
                     std::string_view content_type) {
  net::HttpRequest request;
  request.body = std::move(data);
  return upload(client, bucket, object, request, content_type);
}

Status upload_object_from_file(const StorageClient& client, std::string_view bucket, std::string_view object,
                               const fs::path& source, std::string_view content_type) {
  net::HttpRequest request;
  request.upload_from = source;
  return upload(client, bucket, object, request, content_type);
}

// Collects the listing page by page. A failure on a later page fails the whole call, so a caller
// never takes a partial list for a complete one.
Result<std::vector<BucketObject>> list_bucket_objects(const StorageClient& client, std::string_view bucket,
                                                      std::string_view prefix) {
  std::vector<BucketObject> out;
  std::string page_token;
  for (;;) {
    net::HttpRequest request;
    request.url = fmt::format("{}/b/{}/o?prefix={}", client.read_base, encode(bucket), encode(prefix));
    // The first request has no token; each later one sends the token from the page before it.
    if (!page_token.empty()) request.url += "&pageToken=" + encode(page_token);
    net::HttpResponse response;
    if (auto error = send(client, request, response)) {
      if (response.status == kNotFound) {
        return fail(AppError::not_found_sentence(fmt::format("The cloud storage bucket '{}' does not exist.", bucket)));
      }
      return fail(AppError::gcs_connection(fmt::format("GCS list failed: {}", error->message)));
    }
    nlohmann::json page;
    try {
      page = nlohmann::json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
      return fail(AppError::gcs_connection(fmt::format("GCS list failed: {}", e.what())));
    }
    if (!page.is_object()) return fail(AppError::gcs_connection("GCS list failed: the answer is not a JSON object"));
    // A page without items is valid and adds nothing, and the loop still follows its nextPageToken
    // if there is one.
    if (auto items = page.find("items"); items != page.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
        std::string name = item["name"].get<std::string>();
        if (name.ends_with('/')) continue;  // a folder placeholder
        BucketObject o;
        o.name = std::move(name);
        // The service leaves md5Hash out for some objects, such as composite ones; md5_hash then
        // keeps its default.
        if (auto md5 = item.find("md5Hash"); md5 != item.end() && md5->is_string()) o.md5_hash = md5->get<std::string>();
        o.size = number_field(item, "size");
        o.generation = number_field(item, "generation");
        out.push_back(std::move(o));
      }
    }
    auto next = page.find("nextPageToken");
    // A missing, non-string or empty token marks the last page and is the only normal way out of
    // the loop.
    if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    page_token = next->get<std::string>();
  }
  return out;
}

// The part after the last slash, for use as a local file name: "a/b.sql" gives "b.sql". The result
// is empty for "a/", for "." and "..", and for a last part with a backslash or a NUL byte in it,
// so callers have to check for empty before joining it to a folder.
std::string object_base_name(std::string_view object) {
  auto slash = object.rfind('/');
  std::string_view base = slash == std::string_view::npos ? object : object.substr(slash + 1);
  if (base == "." || base == ".." || base.find('\\') != std::string_view::npos ||
      base.find('\0') != std::string_view::npos) {
    return {};
  }
  return std::string(base);
}

}  // namespace zentrix::cloud
