/*
 * Packs log text into a size-limited reply and reads the parameters that commands pass for it.
 * Packing splits the text into views of the caller's buffer, then joins, compresses and measures
 * them, dropping the oldest part until the stream fits. The cap applies before Base64, which adds
 * a third: 716,800 bytes become about 955,700 characters.
 */
#include "cloud_commands/inline_logs.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/gzip.h"

namespace zentrix::cloud_commands {

namespace {

// A final LF adds no empty line: "a\r\nb\n" gives "a" and "b". A CR that ends the text without an
// LF stays.
std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Drops about a quarter of the line from its start, never splitting a UTF-8 sequence.
std::string_view cut_line_front(std::string_view line) {
  // At least one byte goes, so lines under four bytes still shrink. The line must not be empty, or
  // `substr` would throw.
  std::size_t cut = std::max<std::size_t>(1, line.size() / 4);
  while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
  return line.substr(cut);
}

}  // namespace

std::string inline_logs_json(const InlineLogs& logs) {
  nlohmann::json j = nlohmann::json::object();
  j["data"] = logs.data;
  j["encoding"] = "gzip+base64";
  j["kind"] = "inline";
  j["lines"] = logs.lines;
  j["raw_bytes"] = logs.raw_bytes;
  j["service"] = logs.service;
  j["truncated"] = logs.truncated;
  // Invalid UTF-8, as a service name might hold, is replaced; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<InlineLogs> pack_inline_logs(std::string_view service, std::string_view text, std::size_t cap) {
  auto lines = split_log_lines(text);
  bool truncated = false;
  for (;;) {
    const std::string joined = join_lines(lines);
    auto gz = base::gzip_bytes(joined);
    if (!gz) return fail(gz.error());
    // Even empty text compresses to some bytes, so an empty remainder ends the loop whatever the
    // cap.
    if (gz->size() <= cap || lines.empty() || (lines.size() == 1 && lines.front().empty())) {
      return InlineLogs{base::base64_encode(*gz), lines.size(), joined.size(), std::string(service), truncated};
    }
    truncated = true;
    if (lines.size() >= 2) {
      // 500 lines shrink to 375, then 282. Two or three lines lose one, where a plain quarter
      // would round to zero and never finish.
      const std::size_t drop = std::max<std::size_t>(1, lines.size() / 4);
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
    } else {
      lines.front() = cut_line_front(lines.front());
    }
  }
}

std::uint32_t requested_log_lines(const firestore::FieldMap& params) {
  const auto n = firestore::opt_integer_value(firestore::field(params, "lines"));
  // Clamped as 64-bit before narrowing, so huge or negative values cannot wrap: -5 gives 1, 9000
  // gives 5000.
  return static_cast<std::uint32_t>(std::clamp(n.value_or(kDefaultLogLines), std::int64_t{1}, kMaxLogLines));
}

std::expected<std::string, std::string> param_service_name(const firestore::FieldMap& params) {
  auto name = firestore::opt_string_value(firestore::field(params, "service_name"));
  if (!name) return std::unexpected(std::string("Missing required param: service_name"));
  return std::move(*name);
}

}  // namespace zentrix::cloud_commands
