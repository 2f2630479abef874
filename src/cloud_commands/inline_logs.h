#pragma once

// Recent log lines sent back inside a command document: gzip, then Base64, in one
// small JSON object. A document has a size limit, so the oldest lines give way until
// the compressed text fits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "firestore/value.h"

namespace zentrix::cloud_commands {

// Room for the compressed log in a command's result, well inside a document's limit.
inline constexpr std::size_t kInlineLogsCap = 716'800;

inline constexpr std::int64_t kDefaultLogLines = 500;
inline constexpr std::int64_t kMaxLogLines = 5000;

struct InlineLogs {
  std::string data;  // the gzip stream, Base64
  std::uint64_t lines = 0;
  std::uint64_t raw_bytes = 0;
  std::string service;
  bool truncated = false;
};

// The text result of a successful log fetch: compact JSON, keys in byte order.
[[nodiscard]] std::string inline_logs_json(const InlineLogs& logs);

// Packs `text` (lines split at LF, a CR before it dropped) so that its gzip stream is
// at most `cap` bytes: a quarter of the lines, at least one, leaves from the front per
// pass. A single line still over the cap loses bytes from its start the same way, so
// the result always fits the document it is written to.
[[nodiscard]] Result<InlineLogs> pack_inline_logs(std::string_view service, std::string_view text,
                                                  std::size_t cap = kInlineLogsCap);

// The line count asked for: `lines` as an integer, else 500, kept within 1..5000.
[[nodiscard]] std::uint32_t requested_log_lines(const firestore::FieldMap& params);
// The `service_name` text parameter, or the reply text when it is missing.
[[nodiscard]] std::expected<std::string, std::string> param_service_name(const firestore::FieldMap& params);

}  // namespace zentrix::cloud_commands
