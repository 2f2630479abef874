#include "net/http_client.h"

#include <cmath>

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "os/net.h"
#include "os/shared_library.h"

namespace zentrix::net {

namespace {

// libcurl and the thirty libraries it needs are opened by the first request rather than at
// every start (os/shared_library.h): most commands never make one.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

TextResult<CurlApi> load_curl() {
  auto library = os::SharedLibrary::open("libcurl.so.4");
  if (!library) return std::unexpected(library.error());
  CurlApi api;
  std::string missing;
  library->bind(api.global_init, "curl_global_init", missing);
  library->bind(api.easy_init, "curl_easy_init", missing);
  library->bind(api.easy_setopt, "curl_easy_setopt", missing);
  library->bind(api.easy_perform, "curl_easy_perform", missing);
  library->bind(api.easy_getinfo, "curl_easy_getinfo", missing);
  library->bind(api.easy_strerror, "curl_easy_strerror", missing);
  library->bind(api.easy_cleanup, "curl_easy_cleanup", missing);
  library->bind(api.slist_append, "curl_slist_append", missing);
  library->bind(api.slist_free_all, "curl_slist_free_all", missing);
  library->bind(api.url, "curl_url", missing);
  library->bind(api.url_set, "curl_url_set", missing);
  library->bind(api.url_get, "curl_url_get", missing);
  library->bind(api.url_cleanup, "curl_url_cleanup", missing);
  library->bind(api.free, "curl_free", missing);
  if (!missing.empty()) return std::unexpected(missing);
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

const TextResult<CurlApi>& loaded_curl() {
  static const TextResult<CurlApi> api = load_curl();
  return api;
}

// Only reached once http_request has found the library loaded.
const CurlApi& curl() { return *loaded_curl(); }

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string download_error_text(const HttpRequest& request, std::string_view why) {
  return fmt::format("cannot write {}: {}", request.download_to->string(), why);
}

// The file a 2xx body goes to: new in the open folder, or created or emptied by its path;
// never through a link at its name.
Result<os::StreamFile> open_download(const HttpRequest& request) {
  auto opened = [&]() -> Result<os::StreamFile> {
    if (request.download_in != nullptr) {
      return request.download_in->create_file(request.download_to->filename().string(), 0644);
    }
    return os::StreamFile::create(*request.download_to);
  }();
  if (!opened) return fail(AppError::io(fmt::format("cannot write {}", opened.error().message)));
  return opened;
}

// Removes a partial download the way it was made.
void remove_download(const HttpRequest& request) {
  if (request.download_in != nullptr) {
    (void)request.download_in->remove_file(request.download_to->filename().string());
    return;
  }
  std::error_code ec;
  std::filesystem::remove(*request.download_to, ec);
}

// State shared with curl's callbacks for one exchange.
struct Exchange {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::optional<os::StreamFile> download;
  std::optional<std::string> download_error;  // the whole text: "cannot write {path}: {why}"
  FilePtr upload;
};

long current_status(CURL* h) {
  long code = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response block (after 100 Continue or a proxy's CONNECT): start over.
    ex->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->response.headers.emplace_back(std::string(base::trim(line.substr(0, colon))), std::string(base::trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex->response.bytes_received += n;
  const long status = current_status(ex->curl);
  if (ex->request->download_to && status >= 200 && status < 300) {
    if (!ex->download) {
      auto opened = open_download(*ex->request);
      if (!opened) {
        ex->download_error = opened.error().message;
        return 0;
      }
      ex->download.emplace(std::move(*opened));
    }
    if (auto written = ex->download->write_all(std::string_view(data, n)); !written) {
      ex->download_error = download_error_text(*ex->request, written.error().message);
      return 0;
    }
    return n;
  }
  if (ex->request->on_body_chunk && status >= 200 && status < 300) {
    return ex->request->on_body_chunk(std::string_view(data, n)) ? n : 0;
  }
  ex->response.body.append(data, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return std::fread(buffer, 1, size * count, ex->upload.get());
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  const bool sending = ex->request->upload_from.has_value();
  const auto done = static_cast<std::uint64_t>(sending ? ulnow : dlnow);
  const auto total = static_cast<std::uint64_t>(sending ? ultotal : dltotal);
  return ex->request->progress(done, total) ? 0 : 1;
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// The host of `url` as curl itself reads it (IPv4 in its normal dotted form, IPv6 in
// brackets, names lower-cased); empty when curl cannot read the URL.
std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(curl().url_cleanup)> handle(curl().url(), curl().url_cleanup);
  if (!handle || curl().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl().url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out = base::lower(host);
  curl().free(host);
  return out;
}

// Whether `host` (as url_host gives it) is this machine: "localhost" and its sub-names,
// which curl answers from loopback itself, and every address that reaches this machine
// (127.0.0.0/8, 0.0.0.0, ::1, :: and their IPv4-mapped forms).
bool is_loopback_host(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone ("fe80::1%eth0") names a link, never this machine's own address.
    if (host.find('%') != std::string_view::npos) return false;
  }
  return os::is_this_machine_address(std::string(host));
}

void set_transfer_options(CURL* h, Exchange& ex, char* error_text) {
  const HttpRequest& request = *ex.request;
  curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // URLs come from settings and keys (a token_uri): never let one read a local file.
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (request.low_speed_window.count() > 0) {
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes_per_second));
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count()));
  }
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.unix_socket) {
    curl().easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket->c_str());
  }
  // This machine is never reached through a proxy, whatever the environment says (a
  // proxy elsewhere would answer for its own loopback, or not at all): a local socket,
  // and a loopback address or name. Other hosts keep http_proxy and no_proxy as set.
  if (request.unix_socket || is_loopback_host(url_host(request.url))) curl().easy_setopt(h, CURLOPT_PROXY, "");
  if (request.progress) {
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }
}

// The body is streamed from the file, so only its size is read here.
Status open_upload(CURL* h, Exchange& ex) {
  const HttpRequest& request = *ex.request;
  ex.upload.reset(std::fopen(request.upload_from->c_str(), "rb"));
  if (!ex.upload) {
    return fail(AppError::network(fmt::format("cannot read {}: {}", request.upload_from->string(), std::strerror(errno))));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(*request.upload_from, ec);
  if (ec) return fail(AppError::network(fmt::format("cannot read {}: {}", request.upload_from->string(), ec.message())));
  curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl().easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
  curl().easy_setopt(h, CURLOPT_READDATA, &ex);
  curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  return {};
}

Status set_method_and_body(CURL* h, Exchange& ex) {
  const HttpRequest& request = *ex.request;
  if (request.upload_from) return open_upload(h, ex);
  if (request.method == "GET" && request.body.empty()) {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Every other method sends its body, even an empty one (Content-Length: 0).
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return {};
}

SlistPtr header_list(const HttpRequest& request) {
  SlistPtr headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    if (base::iequals(k, "Content-Type")) has_content_type = true;
    add_header(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!has_content_type) add_header("Content-Type:");  // not curl's form-encoded default
  if (request.bearer_token) add_header("Authorization: Bearer " + *request.bearer_token);
  add_header("Expect:");  // no 100-continue round trip before large bodies
  return headers;
}

// Closes the files of the exchange; a failed exchange leaves no partial download behind.
Result<HttpResponse> finish_exchange(Exchange& ex, CURLcode rc, const char* error_text) {
  const HttpRequest& request = *ex.request;
  ex.response.status = current_status(ex.curl);
  const bool wrote_file = ex.download.has_value();
  ex.download.reset();
  ex.upload.reset();

  if (rc != CURLE_OK || ex.download_error) {
    if (wrote_file) remove_download(request);
    if (ex.download_error) return fail(AppError::io(*ex.download_error));
    // A peer that took the connection and then kept silent is not unreachable: say so.
    curl_off_t connected_us = 0;
    curl_off_t total_us = 0;
    if (rc == CURLE_OPERATION_TIMEDOUT && ex.response.status == 0 &&
        curl().easy_getinfo(ex.curl, CURLINFO_CONNECT_TIME_T, &connected_us) == CURLE_OK && connected_us > 0) {
      (void)curl().easy_getinfo(ex.curl, CURLINFO_TOTAL_TIME_T, &total_us);
      const double seconds = std::round(static_cast<double>(total_us) / 100000.0) / 10.0;
      return fail(AppError::network(fmt::format("{} within {:g} s", kNoAnswerText, seconds)));
    }
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl().easy_strerror(rc));
    return fail(AppError::network(std::move(text)));
  }
  if (request.download_to && ex.response.ok() && !wrote_file) {
    // An empty 2xx body still produces the (empty) file the caller asked for.
    auto empty = open_download(request);
    if (!empty) return fail(empty.error());
  }
  return std::move(ex.response);
}

}  // namespace

HttpRequest& HttpRequest::json(std::string text) {
  body = std::move(text);
  headers.emplace_back("Content-Type", "application/json");
  return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return v;
  }
  return std::nullopt;
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  if (const auto& api = loaded_curl(); !api) return fail(AppError::network(api.error()));
  CurlPtr easy(curl().easy_init());
  if (!easy) return fail(AppError::network("curl_easy_init failed"));
  CURL* h = easy.get();

  Exchange ex;
  ex.curl = h;
  ex.request = &request;
  char error_text[CURL_ERROR_SIZE] = {0};
  set_transfer_options(h, ex, error_text);
  if (auto method = set_method_and_body(h, ex); !method) return fail(method.error());
  const SlistPtr headers = header_list(request);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl().easy_perform(h);
  return finish_exchange(ex, rc, error_text);
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return std::to_string(status);
}

}  // namespace zentrix::net
