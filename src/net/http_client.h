#pragma once

// The one HTTP client of the program (libcurl underneath): cloud APIs, Cloud Storage,
// the Docker Engine over its unix socket, health probes and downloads with progress.
// Each operation makes its own requests; nothing is shared between operations. The
// environment's proxy (http_proxy, no_proxy, as curl reads them) serves other hosts
// only: this machine (a unix socket, localhost, 127.0.0.0/8, ::1) is always reached
// directly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url_text.h"
#include "error/app_error.h"
#include "os/file.h"

namespace zentrix::net {

struct HttpRequest {
  std::string method = "GET";
  // Full URL. Over a unix socket the host part is ignored by the server ("http://localhost/...").
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> bearer_token;
  std::optional<std::filesystem::path> unix_socket;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole exchange; zero means no limit (use only for streams the caller ends itself).
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // A transfer slower than this many bytes per second for the whole window fails: a
  // stalled link must not hang its caller for ever. A zero window turns the check off.
  std::uint32_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{30};
  // When set, a 2xx body is streamed to this file instead of being kept in memory
  // (a failed or cancelled transfer removes the partial file). The file is created or
  // emptied, never written through a symbolic link at its name.
  std::optional<std::filesystem::path> download_to;
  // When set as well, the file is made new in this open folder under download_to's file
  // name, relative to the folder (not by its path): nothing already at the name is
  // written over or through. The folder outlives the request.
  const os::OpenFolder* download_in = nullptr;
  // When set, the request body is streamed from this file instead of `body`
  // (large uploads); progress then counts the bytes sent.
  std::optional<std::filesystem::path> upload_from;
  // Called as bytes arrive (done, total or 0 when unknown); return false to cancel.
  // curl also calls it about once a second while nothing arrives, so a caller can end
  // an open stream this way.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
  // When set, each piece of a 2xx body is handed over as it arrives instead of being
  // kept (endless streams such as followed logs); return false to cancel.
  std::function<bool(std::string_view chunk)> on_body_chunk;

  // Sets `body` and the JSON content type.
  HttpRequest& json(std::string text);
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t bytes_received = 0;

  // The first header of that name, compared without case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
};

// Sends the request. Any HTTP status is a response; only a failed exchange (no
// connection, time-out, stall, cancel) is an error: Network with curl's text; a
// `download_to` file that cannot be written is an Io error "cannot write {path}: {why}". Only http and https URLs are fetched (a file:// or other scheme fails),
// and a redirect never leads to another scheme.
// A Network error whose message starts with this: the peer accepted the connection and
// sent nothing back before the time-out.
inline constexpr std::string_view kNoAnswerText = "the server accepted the connection but did not answer";

[[nodiscard]] Result<HttpResponse> http_request(const HttpRequest& request);


// "404 Not Found": the status with its standard reason phrase (the number alone when
// the status has none).
[[nodiscard]] std::string status_text(long status);

}  // namespace zentrix::net
