#pragma once

// What every route of the daemon's HTTP API shares: the request a handler sees, the
// reply it gives, the reply shapes, and the readers that turn a query or a JSON body
// into a route's record (or into the standard rejection when they cannot).
//
// A handler is a plain blocking function; the server runs it on its route's pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record_reader.h"
#include "error/app_error.h"

namespace zentrix::daemon {

// The read-only state of the API for one daemon run.
struct DaemonApiState {
  std::string api_key;                             // as loaded at start; empty: no key configured
  std::chrono::steady_clock::time_point started;  // when the state was built
  // zentrix.toml exists but could not be read at start: its key is unknown, so the run
  // serves this machine only, every route included.
  bool loopback_only = false;
  // The port the daemon listens on, which its proof names: a relay on another port that
  // passes the proof request on to the daemon gets a proof its callers refuse.
  std::uint16_t port = 0;
};

// Who may call a route, the column of the route table the key layer reads.
enum class Access {
  Open,           // anyone (liveness polling from the LAN)
  LoopbackOrKey,  // this machine without a key, others with it
  Key,            // the key, or this machine when no key is configured
};

struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
};

struct ApiRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // the path as sent, without the query
  std::string query;   // after '?', as sent
  std::vector<std::pair<std::string, std::string>> params;   // path parameters, decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::optional<PeerAddress> peer;

  // The first header of that name, compared without case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // A path parameter of the route (":name" → param("name")); empty when the route has none.
  [[nodiscard]] std::string_view param(std::string_view name) const;
};

struct ApiResponse {
  unsigned status = 200;
  std::string content_type;  // empty for a reply without a body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A reply that is not finished yet: after `wait` the server runs `then` on the pool
  // the handler ran on and sends its reply instead. A handler that must let time pass
  // (a sampling window) holds no thread meanwhile.
  std::function<ApiResponse()> then;
  std::chrono::milliseconds wait{0};
};

using Handler = ApiResponse (*)(const ApiRequest&, const DaemonApiState&);
// Answers on the event loop, without blocking, when it can; no answer sends the request
// on to the route's Handler on its pool.
using QuickHandler = std::optional<ApiResponse> (*)(const ApiRequest&, const DaemonApiState&);

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// ---- reply shapes ---------------------------------------------------------------

[[nodiscard]] ApiResponse empty_reply(unsigned status);
[[nodiscard]] ApiResponse text_reply(unsigned status, std::string text);
// 200 with the value as JSON; a value that cannot be serialised gives 500 with the reason.
[[nodiscard]] ApiResponse json_reply(const base::Json& value);
// 500 with the text as a plain-text body.
[[nodiscard]] ApiResponse internal_error(std::string text);
// {"error": text} with the status: refusals that a script or a page reads.
[[nodiscard]] ApiResponse json_error(unsigned status, std::string text);
// An AppError as the 500 reply with its user-facing text.
[[nodiscard]] ApiResponse app_error_reply(const AppError& error);
// {"ok": true}, or the failure reply.
[[nodiscard]] ApiResponse json_ok_result(const std::expected<void, std::string>& result);
// The text as one JSON string, or the failure reply.
[[nodiscard]] ApiResponse json_string_result(const std::expected<std::string, std::string>& result);

// ---- request readers ------------------------------------------------------------

// Query values are text; these read one as a decimal number (no sign for the unsigned
// form), failing the read with the standard library's wording.
[[nodiscard]] std::uint64_t query_u64(const base::Node& node);
[[nodiscard]] std::int64_t query_i64(const base::Node& node);

template <class T>
using Extracted = std::expected<T, ApiResponse>;

inline constexpr std::string_view kJsonContentTypeRejection = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRejection = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataRejection = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryRejection = "Failed to deserialize query string: ";
inline constexpr std::string_view kBodyTooLargeRejection = "Failed to buffer the request body: length limit exceeded";

// Whether the request declares a JSON body (application/json or any */*+json type).
[[nodiscard]] bool has_json_content_type(const ApiRequest& request);

// The body as a JSON document: 415 without the JSON content type, 400 when it does not parse.
[[nodiscard]] Extracted<base::SourceDoc> json_body_doc(const ApiRequest& request);

// The body read into a route's record by `read` (a function of base::Node, as the
// stored records use); 422 with the reader's message when the JSON has another shape.
template <class T, class F>
[[nodiscard]] Extracted<T> read_json_body(const ApiRequest& request, F&& read) {
  auto doc = json_body_doc(request);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto value = base::read_doc<T>(*doc, std::forward<F>(read));
  if (!value) return std::unexpected(text_reply(422, std::string(kJsonDataRejection) + value.error()));
  return std::move(*value);
}

// The query as a JSON object of decoded texts (a key given twice is recorded as a
// duplicate, so the record reader refuses it).
[[nodiscard]] base::SourceDoc query_doc(std::string_view query);

// The query read into a route's record; 400 with the reader's message when it cannot be.
template <class T, class F>
[[nodiscard]] Extracted<T> read_query(const ApiRequest& request, F&& read) {
  auto doc = query_doc(request.query);
  auto value = base::read_doc<T>(doc, std::forward<F>(read));
  if (!value) return std::unexpected(text_reply(400, std::string(kQueryRejection) + value.error()));
  return std::move(*value);
}

}  // namespace zentrix::daemon
